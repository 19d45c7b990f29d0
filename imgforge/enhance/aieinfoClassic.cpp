// The classic enhancement analysis "aieinfoClassic": no measuring of its own. At init it
// chains inner operations by name (JPEG detection, scaling, a central crop, a conversion to
// grey, then the analyzers); every input chunk is pushed through the chain, the analyzers
// write their results into fields of this state whose addresses they are given, and once
// the image has passed the tone curves are composed, the noise suppression is decided and
// one record is the only output chunk. Exports QEngAIEInfoClassic.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "enhance/aie_classic.h"
#include "enhance/analyzer_frame.h"
#include "flow/inner_chain.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"

// Declared ahead of its definition at the end, because the descriptor above that definition takes
// its address.
extern "C" IMGFORGE_API int QEngAIEInfoClassic(QEngArgv argv, QEngState** state);

namespace imgforge::enhance {
namespace {

constexpr char op_name[] = "QEngAIEInfoClassic";
// Bounds the inputs array below; start refuses a stage beyond it.
constexpr int max_stages = 32;
// Bytes of a record before its curves: 64 + 32 + 4 + 8 + 12 + 12 + 8 + 20 = 160, the sizes of the
// fields that make_header declares and finish writes.
constexpr std::size_t head_bytes = 160;

// The order has meaning: start takes the kinds from sharp onward as analyzers. A new preparing
// stage goes before sharp, a new analyzer after it.
enum class Kind { jpeg, scale, crop, space, sharp, balance, saturation, exposure, contrast };

struct QEngIOClose {
    void operator()(QEngIO* io) const noexcept { io->close(io); }
};

// Stages are given the addresses of these fields, and of the curves' elements, at init and use
// them while the image passes. The object must therefore stay where it is, and the curves must not
// be resized once an analyzer has been added.
struct Classic {
    // Arguments.
    opkit::Text config, log_name, correct;
    opkit::List<char*> analyze, disable, load, save;
    int has_config = 0, has_analyze = 0, has_disable = 0, has_log = 0, has_correct = 0, has_load = 0, has_save = 0,
        has_scale = 0, debug = 0, has_input = 0;
    int scale_arg = 1;
    void* input = nullptr;
    bool sigma = true;

    // Geometry of the image entering the chain.
    unsigned image_parts = 0;
    std::uint32_t width = 0, height = 0;

    inner::Chain chain;
    std::vector<Kind> kinds;  // of each stage
    // One null-ended list of a single header per stage. They are kept here because the stage's
    // "input:h" argument receives the address of the list.
    std::array<std::array<QEngHeaderStruct*, 2>, max_stages> inputs{};
    int crop_index = -1, space_index = -1;
    std::uint32_t crop_width = 0, crop_height = 0;
    // Both are bytes of cropped image, not lines. process compares them to know whether the crop
    // has come through completely.
    std::uint64_t crop_expected = 0, crop_received = 0;
    std::uint64_t lines_received = 0;
    bool done = false, grey = true;

    opkit::Owned<QEngIO, QEngIOClose> log;

    // The shared result fields.
    double jpeg_confidence = 0;
    std::int32_t jpeg_weight = 0;
    // These starting values are what finish uses when an analyzer was not asked for. An edge
    // factor of 1.0 names no sharpening by itself, and the curves are set to identity in init.
    double edge_factor = 1.0;
    int edge_index = -1;
    double white_off = 0, black_off = 0, gray_off = 0;
    int white_location[2] = {}, black_location[2] = {};
    double saturation = 1.0;
    std::vector<int> curve_r, curve_g, curve_b, curve_exposure, curve_contrast;
    int range100[4] = {100, 0, 255, 256};
    double gamma90 = 1.0, gamma100 = 1.0, orig_gamma90 = 1.0, orig_gamma100 = 1.0, gamma_suggest = 1.0;
    int hint90 = 0, hint100 = 0;
    double contrast_power = 0.2;

    AIEInfoClassicParams params;
    int noise_mode = 0;
    std::size_t record_size = 0;
    QEngFWin crop_window{};
    int scale_window[2] = {};

    // A destructor's body runs before the members are destroyed, so the stages are ended while the
    // fields and curves they were given still exist.
    ~Classic() { chain.end(); }
};

// c has to stay the first member: op_of turns the engine's state pointer into a ClassicOp by a
// cast, which holds while both start at the same address.
struct ClassicOp {
    opkit::ChunkOp c;
    opkit::Owned<Classic> a;
};

const char* const classic_args[] = {"config:s", "analyze:#s", "disable:#s", "log:s",   "correct:s",
                                    "load:#s",  "save:#s",    "scale:i",    "debug:",  "input:h", nullptr};
const char* const classic_spaces[] = {"rgblinear", "graylinear", "srgb", nullptr};
const int classic_depths[] = {8, -1};
const char* const classic_categories[] = {"analyzers", nullptr};

ClassicOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ClassicOp*>(st)); }

// Records text as it stands (not as a format) and returns result.
int refuse(QEngState* st, int result, const std::string& text) {
    QEngSetError(st, -1, "%s", text.c_str());
    return result;
}

// Just word is lowered, so the second text must be given in lower case. The length check comes
// first and keeps the loop inside it.
bool prefix_nocase(const char* word, const char* of) {
    const std::size_t n = std::strlen(word);
    if (n > std::strlen(of)) return false;
    for (std::size_t k = 0; k < n; ++k)
        if (std::tolower(static_cast<unsigned char>(word[k])) != of[k]) return false;
    return true;
}

bool equal_nocase(const char* word, const char* to) {
    return std::strlen(word) == std::strlen(to) && prefix_nocase(word, to);
}

// The neutral curve, entry i holding i: composing with it changes no value that lies in 0..n-1.
std::vector<int> identity(int n) {
    std::vector<int> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[std::size_t(i)] = i;
    return v;
}

// Arguments of one stage, with the values' owners in the state.
class Args {
public:
    Args& add(const char* spec, std::initializer_list<const void*> values = {}) {
        list_.add(spec, values);
        return *this;
    }
    // A "v" entry: the address itself is the value.
    Args& var(const char* spec, const void* address) { return add(spec, {address}); }
    QEngArgv argv() { return list_.argv(); }

private:
    inner::ArgList list_;
};

const char* stage_text(Kind k) {
    switch (k) {
    case Kind::jpeg: return "QEngAIEInfoClassic:  Unable to init QEngJPEGDetect.";
    case Kind::scale: return "QEngAIEInfoClassic:  Unable to init QEngScale.";
    case Kind::crop: return "QEngAIEInfoClassic:  Unable to init QEngCrop.";
    case Kind::space: return "";
    case Kind::sharp: return "QEngAIEInfoClassic:  Unable to init QEngSharp.";
    case Kind::balance:
    case Kind::saturation: return "QEngAIEInfoClassic:  Unable to init QEngColorbalance.";
    case Kind::exposure: return "QEngAIEInfoClassic:  Unable to init QEngExposure.";
    case Kind::contrast: return "QEngAIEInfoClassic:  Unable to init QEngContrast.";
    }
    return "";
}

// Balance and saturation are the same inner operation; add_stage tells them apart by the arguments
// it passes.
const char* op_of_kind(Kind k) {
    switch (k) {
    case Kind::jpeg: return "jpegdetect";
    case Kind::scale: return "scale";
    case Kind::crop: return "crop";
    case Kind::space: return "cspace";
    case Kind::sharp: return "sharp";
    case Kind::balance:
    case Kind::saturation: return "colorbalance";
    case Kind::exposure: return "exposure";
    case Kind::contrast: return "contrast";
    }
    return "";
}

// The output header of the last stage, or the input's.
QEngHeaderStruct* current_header(const Classic& a, QEngHeaderStruct* input) {
    // The result can be null when the chain has a stage, so init tests it before reading
    // dimensions.
    QEngHeaderStruct* h = a.chain.last_header();
    return a.chain.empty() ? input : h;
}

int start(QEngState* st, Classic& a, Kind kind, Args& args) {
    if (int(a.chain.size()) >= max_stages) return refuse(st, -1, stage_text(kind));
    std::string message;
    const int r = a.chain.start(op_of_kind(kind), args.argv(), message);
    // The kind is recorded whenever the chain grew, even if the stage then failed, so kinds[k]
    // keeps describing stage k.
    if (a.chain.size() > a.kinds.size()) a.kinds.push_back(kind);
    if (r == 1) return 1;
    // Whose words are reported depends on the stage. The grey conversion reports the chain's
    // message as it is, the other preparing stages report it when there is one, and the analyzers
    // report their fixed text.
    const bool analyzer = kind >= Kind::sharp;
    if (kind == Kind::space) return refuse(st, -1, message);
    return refuse(st, -1, !analyzer && !message.empty() ? message : std::string(stage_text(kind)));
}

int add_stage(QEngState* st, Classic& a, Kind kind, QEngHeaderStruct* in) {
    // The stage about to start gets index chain.size(), so its header list goes there. With a full
    // chain that index would lie outside the array; slot 0 stands in, and start then refuses.
    auto& list = a.inputs[a.chain.size() < std::size_t(max_stages) ? a.chain.size() : 0];
    list = {in, nullptr};
    const char* cfg = a.has_config ? a.config.get() : nullptr;
    const char* logn = a.has_log ? a.log_name.get() : nullptr;
    // The address of the size in the state rather than of a local copy, as with the other values
    // passed here.
    const int* n = &a.params.table_size;
    Args g;
    g.add("input:h", {list.data()});
    const auto dbg = [&] {
        if (a.debug) g.add("debug:");
    };
    const auto tail = [&](bool with_log) {
        if (cfg) g.add("config:s", {cfg});
        if (with_log && logn) g.add("log:s", {logn});
    };
    switch (kind) {
    case Kind::jpeg:
        dbg();
        g.add("pass:").var("confidence:v", &a.jpeg_confidence).var("weight:v", &a.jpeg_weight);
        tail(false);
        break;
    case Kind::scale: g.add("window:ii", {&a.scale_window[0], &a.scale_window[1]}); break;
    case Kind::crop: g.add("fwindow:wf", {&a.crop_window}); break;
    case Kind::space: {
        // A crop in sLum stays in sLum; other photometries, colour included, become grayLinear.
        // The texts are static, so their addresses outlast this call.
        static const char sl[] = "sLum", gl[] = "grayLinear";
        g.add("expert:").add("outspace:s", {in->photometry == QENG_COLOR_SLUM ? sl : gl});
        break;
    }
    case Kind::sharp:
        dbg();
        g.var("edge_factor:v", &a.edge_factor).var("edge_factor_index:v", &a.edge_index);
        tail(true);
        break;
    case Kind::balance:
    case Kind::saturation:
        dbg();
        if (kind == Kind::balance) g.add("colorbalance:");
        g.var("white_off:v", &a.white_off).var("black_off:v", &a.black_off).var("gray_off:v", &a.gray_off);
        g.add("table_size:i", {n});
        g.var("trc_r:v", a.curve_r.data()).var("trc_g:v", a.curve_g.data()).var("trc_b:v", a.curve_b.data());
        // Without an analyze list one stage does both jobs, which is why the default list in init
        // has no saturation entry. With a list, "colorbalance" asks for balance alone and
        // "saturation" for saturation alone.
        if (kind == Kind::saturation || !a.has_analyze) g.add("saturation:").var("saturation_value:v", &a.saturation);
        g.var("black_location:v", a.black_location).var("white_location:v", a.white_location);
        tail(true);
        break;
    case Kind::exposure:
        dbg();
        g.var("arr_100:v", a.range100).var("gamma_100:v", &a.gamma100).var("gamma_90:v", &a.gamma90);
        g.var("trc:v", a.curve_exposure.data()).add("table_size:i", {n});
        g.var("hint_90:v", &a.hint90).var("hint_100:v", &a.hint100).var("gamma_suggest:v", &a.gamma_suggest);
        g.var("orig_gamma_100:v", &a.orig_gamma100).var("orig_gamma_90:v", &a.orig_gamma90);
        tail(true);
        break;
    // Contrast is handed the same addresses as the sharp, balance and exposure stages, including
    // the exposure curve as gamma_trc. What it finds there depends on those stages having run
    // before it in the chain; without them it finds the starting values.
    case Kind::contrast:
        dbg();
        g.var("white_off:v", &a.white_off).var("black_off:v", &a.black_off);
        g.var("gamma_90:v", &a.gamma90).var("gamma_100:v", &a.gamma100).var("edge_factor_index:v", &a.edge_index);
        g.var("arr_100:v", a.range100).var("black_location:v", a.black_location);
        g.var("white_location:v", a.white_location).var("trc:v", a.curve_contrast.data());
        g.var("gamma_trc:v", a.curve_exposure.data()).add("table_size:i", {n});
        g.var("contrast_power:v", &a.contrast_power);
        tail(true);
        break;
    }
    return start(st, a, kind, g);
}

// Bytes of a scanline of h as chunks carry it.
std::uint64_t line_bytes(const QEngHeaderStruct& h) { return opkit::line_bytes_of(h); }

int make_header(QEngState* st, ClassicOp& op) {
    const Classic& a = *op.a;
    const std::string n = std::to_string(a.params.table_size);
    std::vector<std::string> fields{"\"operations:64c\"", "\"photometry:32c\"",       "\"bits:i\"",
                                    "\"edge:f\"",          "\"edge_symmetry:12c\"",     "\"edge_phantom:12c\"",
                                    "\"saturation:f\"",    "\"noise_suppression:iiiii\""};
    // A grey record carries one curve, a colour record three. finish and the record size in init
    // make the same distinction by a.grey, and the three must agree.
    if (a.grey) {
        fields.push_back("\"gray_trc:" + n + "i\"");
    } else {
        for (const char* c : {"red", "green", "blue"}) fields.push_back("\"" + std::string(c) + "_trc:" + n + "i\"");
    }
    return AnalyzerInfoHeader(st, msg::processing, a.record_size, fields, &op.c.headers[0]);
}

// Fills the field with zeros and cuts text that is too long. Text as long as the field would have
// no ending null; the longest operations text built in finish, 39 characters, is well within its
// 64.
void put_text(std::uint8_t* at, std::size_t size, const char* text) {
    std::memset(at, 0, size);
    std::memcpy(at, text, std::min(size, std::strlen(text)));
}
// Copies bytes instead of assigning through a pointer, because the record is packed: the doubles
// at 100 and 132 are not on multiples of 8.
template <class T>
void put(std::uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof v);
}

// Converts by dropping the fraction, so 2.9 gives 2 and -2.9 gives -2. Values out of range stop at
// the nearest limit and a NaN gives 0; a plain cast would be undefined for these. The first test
// is written as a negation so that a NaN, which fails every comparison, lands in it.
std::int32_t whole(double v) {
    if (!(v > -2147483648.0)) return v != v ? 0 : -2147483647 - 1;
    if (v >= 2147483647.0) return 2147483647;
    return std::int32_t(v);
}

// Puts stage after run: the new run[i] is stage[run[i]]. If run[10] is 20 and stage[20] is 35,
// run[10] becomes 35. The index is clamped to 0..n-1, so an analyzer's curve value outside the
// table cannot reach beyond it. stage needs at least as many entries as run.
void compose(std::vector<int>& run, const std::vector<int>& stage) {
    const int n = int(run.size());
    const std::vector<int> copy = run;
    for (int i = 0; i < n; ++i) run[std::size_t(i)] = stage[std::size_t(std::clamp(copy[std::size_t(i)], 0, n - 1))];
}

int finish(QEngState* st, ClassicOp& op) {
    Classic& a = *op.a;
    const AIEInfoClassicParams& p = a.params;
    const int n = p.table_size;
    std::vector<int> r, g, b;
    try {
        r = identity(n), g = identity(n), b = identity(n);
    } catch (const std::bad_alloc&) {
        return refuse(st, -1, "QEngAIEInfoClassic: Can't allocate trc.");
    }
    try {
        // The balance curves differ by channel and apply to three-part images; exposure and
        // contrast follow for all three alike. The order counts, since each curve is looked up
        // with the result of the one before.
        if (a.image_parts == 3) {
            compose(r, a.curve_r);
            compose(g, a.curve_g);
            compose(b, a.curve_b);
        }
        for (std::vector<int>* c : {&r, &g, &b}) {
            compose(*c, a.curve_exposure);
            compose(*c, a.curve_contrast);
        }
    } catch (const std::bad_alloc&) {
        return refuse(st, -1, "QEngAIEInfoClassic: Can't allocate temporary buffer.");
    }
    // The later tests override the earlier ones. Mode 1 needs an exposure hint plus either all
    // three gamma thresholds or one original gamma of at least 10: with hint100 at 1 and
    // orig_gamma100 at 12 the thresholds do not matter. A sufficient JPEG confidence then makes it
    // 2, and a disabled sigma filter makes it 0 in the end.
    int mode = 0;
    if ((a.hint90 == 1 || a.hint100 == 1) &&
        ((a.gamma_suggest >= p.noise_threshold[0] && a.orig_gamma100 >= p.noise_threshold[1] &&
          a.orig_gamma90 >= p.noise_threshold[2]) ||
         a.orig_gamma100 >= 10.0 || a.orig_gamma90 >= 10.0))
        mode = 1;
    if (a.jpeg_confidence >= p.jpeg_detect_minimum) mode = 2;
    if (!a.sigma) mode = 0;
    a.noise_mode = mode;
    std::int32_t noise[5] = {mode, 0, 0, 0, 0};
    double edge = a.edge_factor;
    if (mode == 1)
        for (int k = 0; k < 4; ++k) noise[k + 1] = whole(p.noise[k]);
    // In mode 2 the first parameter is a fixed 32 and the second is the weight that JPEG detection
    // wrote.
    if (mode == 2) noise[1] = 32, noise[2] = a.jpeg_weight;
    // Done before the operations text is built, so the added amount can itself bring in
    // sharpening: an edge factor of 1.0 with 0.2 added is written as 1.2 and SHARP is named.
    if (mode != 0) edge += p.noise[4];
    std::string ops;
    // The text gives the operations in order: the filter stands before the curves in mode 1 and at
    // the very end in mode 2.
    if (mode == 1) ops += "SIGMA_FILTER + ";
    ops += "TRC";
    if (edge > 1.0) ops += " + SHARP";
    // A negative saturation leaves the step out. The starting value 1.0 names it, even when no
    // saturation stage was run.
    if (a.saturation >= 0) ops += " + SATURATION";
    if (mode == 2) ops += " + SIGMA_FILTER";

    std::uint8_t* rec = op.c.buffer;  // reserved at init
    std::memset(rec, 0, a.record_size);
    put_text(rec, 64, ops.c_str());
    put_text(rec + 64, 32, a.grey ? "grayLinear" : "rgbLinear");
    put<std::int32_t>(rec + 96, p.table_bits);
    put<double>(rec + 100, edge);
    put_text(rec + 108, 12, p.sharp_symmetric ? "symmetric" : "asymmetric");
    put_text(rec + 120, 12, p.sharp_phantom ? "phantom" : "normal");
    put<double>(rec + 132, a.saturation);
    for (int k = 0; k < 5; ++k) put<std::int32_t>(rec + 140 + 4 * k, noise[k]);
    std::uint8_t* at = rec + head_bytes;
    // A grey record stops after the first curve. For colour and 256 entries the curves start at
    // 160, 1184 and 2208.
    for (const std::vector<int>* c : {&r, &g, &b}) {
        for (int i = 0; i < n; ++i) put<std::int32_t>(at + 4 * std::size_t(i), (*c)[std::size_t(i)]);
        at += 4 * std::size_t(n);
        if (a.grey) break;
    }
    // The chunk points at the operation's own buffer, which therefore has to stay unchanged after
    // this call.
    if (QEngSetChunkFlags(op.c.out_list, 0, QENG_CHUNK_LAST) != 1 ||
        QEngSetChunk(op.c.out_list, 0, rec, int(a.record_size), 1) != 1)
        return fail(st, msg::chunks, 0, "Error setting output chunk.");
    return 1;
}

// One pass of piece through the stages. 1, or the failing stage's result with its message.
int pass(QEngState* st, Classic& a, inner::Piece piece) {
    // Holds the crop's output of this pass, in colour if the image has colour. The balance and
    // saturation stages read it, while piece has by then moved on to the grey version.
    inner::Piece crop_out;
    for (std::size_t k = 0; k < a.chain.size(); ++k) {
        QEngState* s = a.chain.step(k);
        const Kind kind = a.kinds[k];
        const inner::Piece given = kind == Kind::balance || kind == Kind::saturation ? crop_out : piece;
        if (QEngSetChunk(s->inChunks, 0, given.data, given.bytes, given.lines) != 1)
            return refuse(st, -1, "QEngAIEInfoClassic:  Error calling QEngCallProcess().");
        const int r = QEngCallProcess(s);
        // Results 1 and 2 both let the pass go on; other results end it with the stage's message.
        if (r != 1 && r != 2) {
            // A stage out of memory makes the call's result the engine's out-of-memory 0.
            const std::string m = inner::message_of(s);
            const int result = m.find("QE-06") != std::string::npos ? 0 : -1;
            return refuse(st, result, m.empty() ? "QEngAIEInfoClassic:  Error calling QEngCallProcess()." : m);
        }
        // Stages up to the grey conversion hand their output to the next one. The analyzers after
        // it leave piece alone, so they all read the same grey data and give their results through
        // the addresses they hold.
        if (int(k) <= a.space_index) {
            inner::Piece out;
            if (s->outChunks == nullptr || QEngGetChunk(s->outChunks, 0, &out.data, &out.bytes, &out.lines) != 1)
                return refuse(st, -1, "QEngAIEInfoClassic:  Error calling QEngCallProcess().");
            if (int(k) == a.crop_index) {
                // Counted here and tested at the end of stage 0, before this pass has reached the
                // crop. The pass that completes the crop therefore still runs through the
                // analyzers, and the shortcut begins with the next one.
                a.crop_received += std::uint64_t(std::max(out.bytes, 0));
                crop_out = out;
            }
            piece = out;
        }
        // Once the crop is complete only JPEG detection still needs the image.
        if (k == 0 && kind == Kind::jpeg && a.crop_received >= a.crop_expected) break;
    }
    return 1;
}

int process(QEngState* st) {
    return guarded(
        [&]() -> int {
            ClassicOp& op = op_of(st);
            Classic& a = *op.a;
            inner::Piece in;
            if (QEngGetChunk(st->inChunks, 0, &in.data, &in.bytes, &in.lines) != 1)
                return refuse(st, -1, "QEngAIEInfoClassic:  Error calling QEngCallProcess().");
            // The output is emptied at the start of a call, so calls before the record is ready,
            // and calls after it, give an empty chunk. finish replaces it in the one call that
            // delivers.
            if (QEngSetChunk(op.c.out_list, 0, nullptr, 0, 0) != 1 || QEngSetChunkFlags(op.c.out_list, 0, 0) != 1)
                return fail(st, msg::chunks, 0, "Error setting output chunk.");
            if (a.done) return 1;
            if (const int r = pass(st, a, in); r != 1) return r;
            a.lines_received += std::uint64_t(std::max(in.lines, 0));
            // A stage that holds lines (the scaler keeps its last ones until it is called
            // again) would leave the crop short: after the last input the chain is fed
            // empty chunks until the crop is complete, or a call gives it nothing more.
            if (a.lines_received >= a.height) {
                while (a.crop_received < a.crop_expected) {
                    // Comparing the count before and after a pass ends the loop: a pass that adds
                    // nothing is refused instead of being repeated forever.
                    const std::uint64_t before = a.crop_received;
                    if (const int r = pass(st, a, inner::Piece{}); r != 1) return r;
                    if (a.crop_received == before)
                        return refuse(st, -1, "QEngAIEInfoClassic:  Error calling QEngCallProcess().");
                }
            }
            // The crop can be complete well before the image ends, when its window stops above the
            // bottom. The record waits for the last line because JPEG detection is still reading,
            // and its confidence decides the noise mode.
            if (a.crop_received >= a.crop_expected && a.lines_received >= a.height) {
                // Set before finish, so a failure there is not tried again on the next call.
                a.done = true;
                return finish(st, op);
            }
            return 1;
        },
        [&](bool out_of_memory) {
            return out_of_memory ? fail(st, msg::allocation, -1, "%s: Out of memory.", op_name)
                                 : fail(st, msg::processing, -1, "%s: Unexpected internal failure.", op_name);
        });
}

// Accepts a list of name and value pairs without null entries, the name being a leading part of a
// known stage: "exp" passes, "sharp" does not. A list with no entries passes too.
bool check_pairs(const opkit::List<char*>& list) {
    static const char* const stages[] = {"exposure", "colorbalance", "contrast", "final"};
    const int count = list.count();
    if (count % 2 != 0) return false;
    for (int k = 0; k < count; k += 2) {
        const char* word = list[k];
        if (word == nullptr || list[k + 1] == nullptr) return false;
        bool known = false;
        for (const char* s : stages) known = known || prefix_nocase(word, s);
        if (!known) return false;
    }
    return true;
}

// Settings are read first, since the table size, crop and scale windows come from them. The chain
// is then built stage by stage, because a stage's input header is the output header of the one
// before.
int init(ClassicOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    op.a = std::make_unique<Classic>();
    Classic& a = *op.a;
    static const char parse_text[] = "QEngAIEInfoClassic:  Error parsing arguments.";
    if (opkit::parse_args(argv, classic_args,
                          {{&a.has_config, &a.config},
                           {&a.has_analyze, &a.analyze},
                           {&a.has_disable, &a.disable},
                           {&a.has_log, &a.log_name},
                           {&a.has_correct, &a.correct},
                           {&a.has_load, &a.load},
                           {&a.has_save, &a.save},
                           {&a.has_scale, &a.scale_arg},
                           {&a.debug},
                           {&a.has_input, &a.input}}) != 1)
        return refuse(st, -1, parse_text);
    // From here on the flag alone says that the text is there, so later code can test it and use
    // the pointer.
    a.has_config = a.has_config && a.config;
    a.has_log = a.has_log && a.log_name;
    // The one word accepted is sigmafilter or a leading part of it. It drops the JPEG detection
    // stage and also forces noise mode 0 in finish.
    for (const char* word : a.disable) {
        if (word == nullptr || !prefix_nocase(word, "sigmafilter")) return refuse(st, -1, parse_text);
        a.sigma = false;
    }
    if (AIEInfoInit(st, a.params, a.has_config ? a.config.get() : nullptr, a.debug != 0) != 1)
        return refuse(st, -1, "QEngAIEInfoClassic:  Error Calling AIEInfoInit().");
    if (a.has_log) {
        a.log.reset(QEngIO_FileName(a.log_name.get(), "a"));
        if (!a.log) return fail(st, msg::file_open, -1, "QEngAIEInfoClassic:  Can't open log file.");
    }
    if (!check_pairs(a.save) || !check_pairs(a.load)) return refuse(st, -1, parse_text);
    if (!a.has_scale) a.scale_arg = 1;
    if (a.scale_arg < 0 || a.scale_arg > 2) return refuse(st, -1, parse_text);

    auto** list = static_cast<QEngHeaderStruct**>(a.input);
    if (!a.has_input || list == nullptr) return refuse(st, -1, "QEngAIEInfoClassic:  Requires input headers.");
    int count = 0;
    while (list[count] != nullptr) ++count;
    if (count != 1) {
        char text[96];
        std::snprintf(text, sizeof text, "QEngAIEInfoClassic:  Expected 1 headers but got %d.", count);
        return refuse(st, -1, text);
    }
    QEngHeaderStruct* in = list[0];
    // The part count is limited to the header's array, and at least the first depth is checked
    // even when the header gives no parts.
    const unsigned parts = std::min<unsigned>(QENG_HDR_MAX_PARTS, in->imageParts + in->maskParts + in->extraParts);
    for (unsigned k = 0; k < std::max(parts, 1u); ++k)
        if (in->bitsPerSample[k] != 8) return refuse(st, -1, "QEngAIEInfoClassic:  Only 8 bit images are supported.");

    const int n = a.params.table_size;
    a.crop_window = QEngFWin{a.params.crop[0], a.params.crop[1], a.params.crop[2], a.params.crop[3]};
    a.scale_window[0] = a.params.scale[0];
    a.scale_window[1] = a.params.scale[1];
    a.contrast_power = a.params.contrast_power;
    if (a.sigma)
        if (const int r = add_stage(st, a, Kind::jpeg, in); r != 1) return r;
    {
        const QEngHeaderStruct* h = current_header(a, in);
        if (h == nullptr) return refuse(st, -1, stage_text(Kind::jpeg));
        // Scaling is added when both sides exceed the window: with a window of 1000 by 1000, an
        // image of 2000 by 800 is left as it is. A negative window side counts as 0, since the
        // conversion to unsigned would otherwise make it huge.
        if (h->dims[0] > std::uint32_t(std::max(a.scale_window[0], 0)) &&
            h->dims[1] > std::uint32_t(std::max(a.scale_window[1], 0)))
            if (const int r = add_stage(st, a, Kind::scale, current_header(a, in)); r != 1) return r;
    }
    if (const int r = add_stage(st, a, Kind::crop, current_header(a, in)); r != 1) return r;
    // Taken right after the stage was added; pass uses it to recognise the crop's output, and the
    // header read next tells how many bytes to expect.
    a.crop_index = int(a.chain.size()) - 1;
    QEngHeaderStruct* crop = a.chain.last_header();
    if (crop == nullptr) return refuse(st, -1, stage_text(Kind::crop));
    a.crop_width = crop->dims[0];
    a.crop_height = crop->dims[1];
    a.crop_expected = std::uint64_t(a.crop_height) * line_bytes(*crop);
    // The crop's photometry, not the input's, settles whether the record has one curve or three.
    if (crop->photometry == QENG_COLOR_GRAY_LINEAR || crop->photometry == QENG_COLOR_SLUM)
        a.grey = true;
    else if (crop->photometry == QENG_COLOR_RGB_LINEAR || crop->photometry == QENG_COLOR_SRGB)
        a.grey = false;
    else
        return fail(st, msg::input_format, -1, "%s:  Photometry must be grayLinear or RGB.", op_name);
    if (const int r = add_stage(st, a, Kind::space, crop); r != 1) return r;
    // Marks the last stage whose output is passed on. Stages added after this point are treated as
    // analyzers by pass.
    a.space_index = int(a.chain.size()) - 1;
    // The curves get their size before the first analyzer is added, since add_stage hands out the
    // addresses of their elements.
    try {
        a.curve_r = identity(n), a.curve_g = identity(n), a.curve_b = identity(n);
        a.curve_exposure = identity(n), a.curve_contrast = identity(n);
    } catch (const std::bad_alloc&) {
        return refuse(st, -1, "QEngAIEInfoClassic: Can't allocate trc.");
    }
    a.range100[0] = 100, a.range100[1] = 0, a.range100[2] = 255, a.range100[3] = 256;
    a.gamma90 = a.gamma100 = 1.0;
    a.white_off = a.black_off = a.gray_off = 0.0;
    a.saturation = 1.0;
    QEngHeaderStruct* grey = a.chain.last_header();
    if (grey == nullptr) return refuse(st, -1, "QEngAIEInfoClassic:  Error building arg vector.");
    std::vector<Kind> analyzers;
    if (!a.has_analyze) {
        // The order is the running order: contrast comes last because it is given the fields the
        // other three write.
        analyzers = {Kind::sharp, Kind::balance, Kind::exposure, Kind::contrast};
    } else {
        // The caller's order becomes the running order, and a repeated word adds a second stage.
        // Words are compared whole, and one that matches none of the five is passed over without
        // an error.
        for (const char* word : a.analyze) {
            if (word == nullptr) continue;
            if (equal_nocase(word, "sharpness")) analyzers.push_back(Kind::sharp);
            else if (equal_nocase(word, "colorbalance")) analyzers.push_back(Kind::balance);
            else if (equal_nocase(word, "saturation")) analyzers.push_back(Kind::saturation);
            else if (equal_nocase(word, "exposure")) analyzers.push_back(Kind::exposure);
            else if (equal_nocase(word, "contrast")) analyzers.push_back(Kind::contrast);
        }
    }
    // The headers chosen here have to match the data pass hands out: the crop for balance and
    // saturation, the grey image for the rest.
    for (Kind k : analyzers)
        if (const int r = add_stage(st, a, k, k == Kind::balance || k == Kind::saturation ? crop : grey); r != 1)
            return r;
    // The analysed image is the one entering the chain, as JPEG detection passes it on.
    const QEngHeaderStruct* image = a.sigma ? a.chain.step(0)->outHeaders[0] : in;
    if (image == nullptr) image = in;
    a.width = image->dims[0];
    // process compares this height with the lines it has counted to tell when the input has ended.
    a.height = image->dims[1];
    a.image_parts = image->imageParts;
    // For a table of 256 this is 160 + 1024 = 1184 bytes for grey and 160 + 3072 = 3232 for
    // colour. It must be set before make_header, which declares it, and before the buffer is
    // reserved.
    a.record_size = head_bytes + (a.grey ? 4 : 12) * std::size_t(n);
    if (const int r = make_header(st, op); r != 1) return r;
    if (!opkit::reserve(op.c, a.record_size)) return refuse(st, -1, "QEngAIEInfoClassic: Can't allocate info buffer.");
    return 1;
}

}  // namespace

extern const QEngFuncDesc aieinfoClassic_descriptor =
    opkit::Describe("aieinfoClassic", "QEngAIEInfoClassic", QEngAIEInfoClassic)
        .args(classic_args)
        .color_spaces(classic_spaces)
        .bit_depths(classic_depths)
        .about("does automatic image enhancement analysis, returns recommendation", nullptr)
        .categories(classic_categories);

}  // namespace imgforge::enhance

extern "C" IMGFORGE_API int QEngAIEInfoClassic(QEngArgv argv, QEngState** state) {
    using namespace imgforge::enhance;
    return imgforge::opkit::run_chunk_op<ClassicOp>(state, process, [&](ClassicOp& op) { return init(op, argv); });
}
