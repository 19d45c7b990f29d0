// The math operation (QEngMath): a primary and a placed secondary combined sample by
// sample inside a window of the primary, on chosen separations, by a fixed operator or a
// compiled equation. Everything the combination does not reach is the primary's.
//
// 8-bit samples go through a 64 KB table of every (primary, secondary) pair, built once at
// set-up, or through a byte rule proven equal to that table (flow/byterules.h); 16- and
// 32-bit samples are computed per sample, with the operator chosen outside the column loop.
// Where every byte of a line is combined with the same byte of the secondary's line, lines
// that follow one another in memory are combined as one run. Rows of the secondary above
// the overlap are consumed at once, and once the overlap is done the rest of the secondary
// is drained as it comes.
#include "flow/mathop.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "flow/byterules.h"
#include "flow/equation.h"
#include "flow/placement.h"
#include "qeng_argv.h"
#include "qeng_combine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"

namespace imgforge::mathop {

double combine_value(const Params& p, double pri, double sec) {
    return with_operator(p.op, [&](auto k) { return combine_as<decltype(k)::value>(p, pri, sec); });
}

std::uint32_t bitwise(Op op, std::uint32_t p, std::uint32_t s) {
    switch (op) {
    case Op::bit_and: return p & s;
    case Op::bit_nand: return ~(p & s);
    case Op::bit_or: return p | s;
    case Op::bit_nor: return ~(p | s);
    case Op::bit_xor: return p ^ s;
    case Op::bit_xnor: return ~(p ^ s);
    default: return p;
    }
}

bool is_bitwise(Op op) { return op >= Op::bit_and && op <= Op::bit_xnor; }

namespace {

using equation::MathProgram;

struct InputInfo {
    std::int64_t width = 0, height = 0;
    int seps = 0, image_seps = 0;
    bool pixel = false;
    int sample_bytes = 1;
    std::vector<std::size_t> offset;  // scanline: byte offset of each separation in the line
    std::vector<std::size_t> bytes;   // scanline: bytes of each separation
    std::size_t line_bytes = 0;
};

struct Plan {
    InputInfo in[2];
    std::vector<char> enabled;  // per primary separation
    Overlap overlap;
    Params params;
    bool pass = false;
    MathProgram program;
    std::vector<std::uint8_t> table;  // 8 bits: result of primary * 256 + secondary
    Rule rule = Rule::none;           // 8 bits: a byte rule equal to the table
    RuleKernel rule_kernel = nullptr;  // and its kernel
    bool whole_lines = false;         // the combination covers every byte of the lines alike
    std::uint32_t rows_done = 0;      // primary rows produced in this image
    std::uint32_t sec_done = 0;       // secondary rows consumed in this image
};

struct MathState {
    opkit::OpHead head;
    int has_operator;
    opkit::Text operator_text;
    int has_seps;
    opkit::List<int> seps;
    int has_scale;
    double scale;
    int has_offset, offset;
    int has_bias;
    double bias;
    int has_alpha;
    double alpha;
    int has_beta;
    double beta;
    int has_x, x, has_y, y;
    int has_fx;
    double fx;
    int has_fy;
    double fy;
    int has_pinx, pinx, has_piny, piny;
    int has_fpinx;
    double fpinx;
    int has_fpiny;
    double fpiny;
    int has_window;
    QEngWin window;
    int has_fwindow;
    QEngFWin fwindow;
    int has_input;
    QEngHeaderStruct** inputs;
    int has_equation;
    opkit::Text equation;
    opkit::Owned<Plan> plan;
    QEngHeaderStruct* ins[3];
    QEngHeaderStruct* outs[2];
};

MathState& op_of(QEBase* b) { return opkit::op_of<MathState>(b); }

int begin_image(QEBase* b) {
    if (Plan* p = op_of(b).plan.get()) p->rows_done = p->sec_done = 0;
    return 1;
}

const char* const arg_specs[] = {"operator:s", "seps:#i", "scale:f", "offset:i", "bias:f", "alpha:f", "beta:f",
                                 "x:i", "y:i", "fx:f", "fy:f", "pinx:i", "piny:i", "fpinx:f", "fpiny:f",
                                 "window:wi", "fwindow:wf", "input:h", "equation:s", nullptr};
const char* const formats[] = {"image(8,16) uniform(image+mask+omega) interleave(scanline,pixel)", nullptr};
const char* const categories[] = {"math", nullptr};
const char* const self_tests[] = {"pattern -gaussian 0 255 255 255 0 0 -dimensions 458 512 : math -infile "
                                  "%data/tests/tovik.int -op cmp : crc -expect 57025 58560",
                                  nullptr};

// ---- line work

// Sample kernels: one per depth, each combining a run of W samples whose primary,
// secondary and output steps (in samples) are given.

// Tables that a byte rule reproduces entry for entry (the plain operators and their
// equations at default arguments) are run by that rule on contiguous runs; any other
// table, and strided runs, by lookup.

// The rule that the operator's arguments make exact: the bitwise operators always, the
// arithmetic ones with unit weights and scale and no bias (integer sums, differences and
// extremes, exact in doubles), and CMP at its defaults (127 - (P - S) / 2, a half at most,
// rounded away from zero). Rule::none for the rest, which the table decides.
Rule proven_rule(const Params& p) {
    switch (p.op) {
    case Op::bit_and: return Rule::and_;
    case Op::bit_nand: return Rule::nand;
    case Op::bit_or: return Rule::or_;
    case Op::bit_nor: return Rule::nor;
    case Op::bit_xor: return Rule::xor_;
    case Op::bit_xnor: return Rule::xnor;
    default: break;
    }
    if (p.alpha != 1 || p.beta != 1) return Rule::none;
    if (p.op == Op::cmp && p.scale == -0.5 && p.bias == 127) return Rule::cmp;
    if (p.scale != 1 || p.bias != 0) return Rule::none;
    switch (p.op) {
    case Op::add: return Rule::add;
    case Op::sub:
    case Op::cmp: return Rule::sub;
    case Op::min: return Rule::min;
    case Op::max: return Rule::max;
    default: return Rule::none;
    }
}

struct Table8 {
    const std::uint8_t* table;
    RuleKernel rule;
    void operator()(const std::uint8_t* p, std::size_t ps, const std::uint8_t* s, std::size_t ss, std::uint8_t* o,
                    std::size_t os, std::size_t n) const {
        if (ps == 1 && ss == 1 && os == 1) {
            if (rule != nullptr) return rule(p, s, o, n);
            // Eight samples a step through word loads: one table read per sample is all
            // that is left per byte.
            std::size_t k = 0;
            for (; k + 8 <= n; k += 8) {
                std::uint64_t pw, sw, r = 0;
                std::memcpy(&pw, p + k, 8);
                std::memcpy(&sw, s + k, 8);
                for (unsigned j = 0; j < 64; j += 8)
                    r |= std::uint64_t(table[(((pw >> j) & 0xffu) << 8) | ((sw >> j) & 0xffu)]) << j;
                std::memcpy(o + k, &r, 8);
            }
            for (; k < n; ++k) o[k] = table[(unsigned(p[k]) << 8) | s[k]];
            return;
        }
        for (std::size_t k = 0; k < n; ++k) o[k * os] = table[(unsigned(p[k * ps]) << 8) | s[k * ss]];
    }
};

template <class T, class F>
void run_samples(const unsigned char* pb, std::size_t ps, const unsigned char* sb, std::size_t ss, unsigned char* ob,
                 std::size_t os, std::size_t n, F&& f) {
    for (std::size_t k = 0; k < n; ++k) {
        T pv, sv;
        std::memcpy(&pv, pb + k * ps * sizeof(T), sizeof(T));
        std::memcpy(&sv, sb + k * ss * sizeof(T), sizeof(T));
        const T ov = f(pv, sv);
        std::memcpy(ob + k * os * sizeof(T), &ov, sizeof(T));
    }
}

// What a 16-bit or a float sample makes of a double and of a bitwise combination.
template <class T>
struct SampleRules;
template <>
struct SampleRules<std::uint16_t> {
    static std::uint16_t value(double v) { return std::uint16_t(to_sample(v, 65535)); }
    static std::uint16_t bits(Op op, std::uint16_t a, std::uint16_t b) { return std::uint16_t(bitwise(op, a, b)); }
};
template <>
struct SampleRules<float> {
    static float value(double v) { return to_float(v); }
    static float bits(Op op, float a, float b) {
        return float(std::int32_t(bitwise(op, std::uint32_t(saturate_i32(a)), std::uint32_t(saturate_i32(b)))));
    }
};

// 16- and 32-bit samples, computed one by one with the operator fixed outside the loop.
template <class T>
struct Computed {
    const Plan* plan;
    void operator()(const unsigned char* p, std::size_t ps, const unsigned char* s, std::size_t ss, unsigned char* o,
                    std::size_t os, std::size_t n) const {
        using R = SampleRules<T>;
        const Params& pr = plan->params;
        if (pr.op == Op::equation) {
            // Evaluation writes only the program's cells, which the operation owns.
            auto& prog = const_cast<MathProgram&>(plan->program);
            const std::uint16_t* code = prog.code.data();
            const std::size_t count = prog.code.size(), cells = prog.cells.size();
            double* cell = prog.cells.data();
            run_samples<T>(p, ps, s, ss, o, os, n,
                           [&](T a, T b) { return R::value(equation::run(code, count, cell, cells, a, b)); });
            return;
        }
        if (is_bitwise(pr.op)) {
            run_samples<T>(p, ps, s, ss, o, os, n, [&](T a, T b) { return R::bits(pr.op, a, b); });
            return;
        }
        with_operator(pr.op, [&](auto k) {
            constexpr Op K = decltype(k)::value;
            run_samples<T>(p, ps, s, ss, o, os, n, [&](T a, T b) { return R::value(combine_as<K>(pr, a, b)); });
        });
    }
};

// One overlap row: every separation of the primary copied, the enabled ones combined over
// the overlap's columns with the secondary's separation of the same number.
template <class Kernel>
void combine_row(const Plan& pl, const unsigned char* pri, const unsigned char* sec, unsigned char* out,
                 const Kernel& kernel) {
    const InputInfo& a = pl.in[0];
    const InputInfo& b = pl.in[1];
    const Overlap& ov = pl.overlap;
    const std::size_t sb = std::size_t(a.sample_bytes);
    const std::size_t x0 = std::size_t(ov.x), c0 = std::size_t(ov.skip_x), w = std::size_t(ov.width);
    if (a.pixel) {
        // Samples of the separations left alone lie between the combined ones.
        std::memcpy(out, pri, a.line_bytes);
        const std::size_t na = std::size_t(a.seps), nb = std::size_t(b.seps);
        for (int sep = 0; sep < a.seps; ++sep)
            if (pl.enabled[std::size_t(sep)])
                kernel(pri + (x0 * na + std::size_t(sep)) * sb, na, sec + (c0 * nb + std::size_t(sep)) * sb, nb,
                       out + (x0 * na + std::size_t(sep)) * sb, na, w);
        return;
    }
    for (int sep = 0; sep < a.seps; ++sep) {
        const std::size_t at = a.offset[std::size_t(sep)], bytes = a.bytes[std::size_t(sep)];
        if (!pl.enabled[std::size_t(sep)]) {
            std::memcpy(out + at, pri + at, bytes);
            continue;
        }
        // The combined run is written by the kernel alone; the rest is the primary's.
        const std::size_t head = x0 * sb, tail = head + w * sb;
        std::memcpy(out + at, pri + at, head);
        kernel(pri + at + head, 1, sec + b.offset[std::size_t(sep)] + c0 * sb, 1, out + at + head, 1, w);
        std::memcpy(out + at + tail, pri + at + tail, bytes - tail);
    }
}

template <class Kernel>
int combine_lines(QEBase* base, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_consumed,
                  unsigned char*** out_lines, unsigned* out_counts, unsigned* out_produced, const Kernel& kernel) {
    Plan& pl = *op_of(base).plan;
    const Overlap& ov = pl.overlap;
    const std::uint64_t s = std::uint64_t(ov.skip_y), h = std::uint64_t(ov.height), r0 = std::uint64_t(ov.y);
    unsigned sec_used = 0;
    // Secondary rows above the overlap are of no use.
    if (pl.sec_done < s) {
        const unsigned skip = unsigned(std::min<std::uint64_t>(in_counts[1], s - pl.sec_done));
        sec_used = skip;
        pl.sec_done += skip;
    }
    const unsigned sec_avail = in_counts[1] - sec_used;
    std::uint64_t n = std::min(in_counts[0], out_counts[0]);
    int sec_ended = 0;
    if (base->inputImageEnded != nullptr) base->inputImageEnded(base, 1, &sec_ended);
    // Every overlap row produced needs its secondary row, unless the secondary ended early
    // (its missing rows then leave the primary as it is).
    const bool sec_short = pl.sec_done < s || pl.sec_done + sec_avail < s + h;
    if (sec_short && !sec_ended) {
        const std::uint64_t before = r0 > pl.rows_done ? r0 - pl.rows_done : 0;
        n = std::min<std::uint64_t>(n, before + sec_avail);
    }
    unsigned next_sec = sec_used;
    const std::size_t line = pl.in[0].line_bytes;
    for (std::uint64_t i = 0; i < n;) {
        const std::uint64_t row = pl.rows_done + i;
        unsigned char* out = out_lines[0][i];
        const unsigned char* pri = in_lines[0][i];
        const bool in_overlap = row >= r0 && row < r0 + h && pl.sec_done >= s && pl.sec_done < s + h;
        if (!in_overlap || next_sec >= in_counts[1]) {
            std::memcpy(out, pri, line);
            ++i;
            continue;
        }
        const unsigned char* sec = in_lines[1][next_sec];
        std::uint64_t rows = 1;
        if (pl.whole_lines) {
            // Lines that follow one another in all three buffers make one run.
            const std::uint64_t most = std::min({n - i, r0 + h - row, s + h - pl.sec_done,
                                                 std::uint64_t(in_counts[1] - next_sec)});
            while (rows < most && in_lines[0][i + rows] == pri + rows * line &&
                   in_lines[1][next_sec + rows] == sec + rows * line && out_lines[0][i + rows] == out + rows * line)
                ++rows;
            kernel(pri, 1, sec, 1, out, 1, rows * line / std::size_t(pl.in[0].sample_bytes));
        } else {
            combine_row(pl, pri, sec, out, kernel);
        }
        i += rows;
        next_sec += unsigned(rows);
        pl.sec_done += std::uint32_t(rows);
    }
    pl.rows_done += std::uint32_t(n);
    // Past the overlap the rest of the secondary is drained.
    if (pl.sec_done >= s + h || pl.rows_done >= r0 + h) {
        pl.sec_done += in_counts[1] - next_sec;
        next_sec = in_counts[1];
    }
    in_consumed[0] = unsigned(n);
    in_consumed[1] = next_sec;
    out_produced[0] = unsigned(n);
    return 1;
}

int pass_lines(QEBase* base, unsigned char*** in_lines, unsigned* in_counts, unsigned*, unsigned* in_consumed,
               unsigned char*** out_lines, unsigned* out_counts, unsigned*, unsigned* out_produced) {
    const Plan& pl = *op_of(base).plan;
    const unsigned n = std::min(in_counts[0], out_counts[0]);
    for (unsigned i = 0; i < n; ++i) std::memcpy(out_lines[0][i], in_lines[0][i], pl.in[0].line_bytes);
    in_consumed[0] = n;
    in_consumed[1] = in_counts[1];
    out_produced[0] = n;
    return 1;
}

int lines8(QEBase* base, unsigned char*** il, unsigned* ic, unsigned*, unsigned* icons, unsigned char*** ol,
           unsigned* oc, unsigned*, unsigned* oprod) {
    const Plan& pl = *op_of(base).plan;
    const Table8 t{pl.table.data(), pl.rule_kernel};
    return combine_lines(base, il, ic, icons, ol, oc, oprod,
                         [&](const unsigned char* p, std::size_t ps, const unsigned char* s, std::size_t ss,
                             unsigned char* o, std::size_t os, std::size_t n) { t(p, ps, s, ss, o, os, n); });
}

int lines16(QEBase* base, unsigned char*** il, unsigned* ic, unsigned*, unsigned* icons, unsigned char*** ol,
            unsigned* oc, unsigned*, unsigned* oprod) {
    return combine_lines(base, il, ic, icons, ol, oc, oprod, Computed<std::uint16_t>{op_of(base).plan.get()});
}

int lines32(QEBase* base, unsigned char*** il, unsigned* ic, unsigned*, unsigned* icons, unsigned char*** ol,
            unsigned* oc, unsigned*, unsigned* oprod) {
    return combine_lines(base, il, ic, icons, ol, oc, oprod, Computed<float>{op_of(base).plan.get()});
}

// ---- set-up

// An uncompressed image of 8, 16 or 32-bit samples by scanlines or pixels; its 1 to 36
// separations and its two dimensions are refused in the words of its type.
constexpr const char* mathop_image_only = "Expected an image type";
const opkit::InputRules mathop_input =
    opkit::InputRules()
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT),
                   mathop_image_only)
        .compression_text("Needs uncompressed image")
        .own_text("Image must have a bit depth of 8, 16 or 32 bits/sep.",
                  [](const QEngHeaderStruct& h) {
                      return h.bitsPerSample[0] == 8 || h.bitsPerSample[0] == 16 || h.bitsPerSample[0] == 32;
                  })
        .own_text("Image must be scanline or pixel interleaved.",
                  [](const QEngHeaderStruct& h) {
                      return h.interleave == QENG_INTERLEAVE_SCANLINE || h.interleave == QENG_INTERLEAVE_PIXEL;
                  })
        .own_text(mathop_image_only,
                  [](const QEngHeaderStruct& h) {
                      const std::uint64_t seps = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
                      return seps >= 1 && seps <= QENG_HDR_MAX_PARTS;
                  })
        .dimensions_text(mathop_image_only, {false, true, 0});

int analyse(QEngState* st, const QEngHeaderStruct& h, InputInfo& info) {
    opkit::Layout lay;  // where each separation starts (its parts are 1 to 36 by now)
    if (const int r = opkit::accept(st, nullptr, h, mathop_input, lay); r != 1) return r;
    const std::uint32_t depth = h.bitsPerSample[0];
    const std::uint64_t seps = std::uint64_t(h.imageParts) + h.maskParts + h.extraParts;
    info.seps = int(seps);
    info.image_seps = int(std::min<std::uint32_t>(h.imageParts, QENG_HDR_MAX_PARTS));
    info.pixel = h.interleave == QENG_INTERLEAVE_PIXEL;
    info.sample_bytes = int(depth / 8);
    info.width = h.dims[0];
    info.height = h.dims[1];
    const std::uint64_t row_bytes = std::uint64_t(info.width) * std::uint64_t(info.sample_bytes);
    std::uint64_t total = 0;
    if (info.pixel) {
        if (h.bytesPerLine[0] < row_bytes * seps)
            return opkit::refuse(st, msg::input_format, "Image lines are shorter than their samples.");
        total = h.bytesPerLine[0];
    } else {
        for (int k = 0; k < info.seps; ++k) {
            if (h.bitsPerSample[k] != depth)
                return opkit::refuse(st, msg::input_format, "Image must have uniform bit depths.");
            if (h.bytesPerLine[k] < row_bytes)
                return opkit::refuse(st, msg::input_format, "Image lines are shorter than their samples.");
            info.offset.push_back(lay.offsets[k]);
            info.bytes.push_back(h.bytesPerLine[k]);
        }
        total = lay.total_bytes;
    }
    if (total != std::uint64_t(QEngHeaderGetTotalBytes(&h)) || total > max_alloc_bytes)
        return opkit::refuse(st, msg::input_format, "Image lines are shorter than their samples.");
    info.line_bytes = std::size_t(total);
    return 1;
}

// Whether every byte of a primary line is combined with the byte at the same place in its
// secondary line: each line is then one run of samples, and so are lines that follow one
// another.
bool covers_whole_lines(const Plan& pl) {
    const InputInfo& a = pl.in[0];
    const InputInfo& b = pl.in[1];
    const Overlap& ov = pl.overlap;
    if (ov.x != 0 || ov.skip_x != 0 || a.line_bytes != b.line_bytes || a.pixel != b.pixel || a.seps != b.seps)
        return false;
    if (std::find(pl.enabled.begin(), pl.enabled.end(), 0) != pl.enabled.end()) return false;
    const std::uint64_t run = std::uint64_t(ov.width) * std::uint64_t(a.sample_bytes);
    if (a.pixel) return run * std::uint64_t(a.seps) == a.line_bytes;
    for (int k = 0; k < a.seps; ++k)
        if (a.bytes[std::size_t(k)] != run || b.bytes[std::size_t(k)] != run) return false;
    return true;
}

struct OpName {
    const char* name;
    Op op;
};
const OpName op_names[] = {{"ADD", Op::add},       {"SUB", Op::sub},       {"CMP", Op::cmp},     {"MUL", Op::mul},
                           {"DIV", Op::div},       {"MIN", Op::min},       {"MAX", Op::max},     {"AND", Op::bit_and},
                           {"NAND", Op::bit_nand}, {"OR", Op::bit_or},     {"NOR", Op::bit_nor}, {"XOR", Op::bit_xor},
                           {"XNOR", Op::bit_xnor}, {"NOP", Op::nop}};

bool same_word(const char* a, const char* b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (std::toupper(static_cast<unsigned char>(*a)) != *b) return false;
    return *a == 0 && *b == 0;
}

int set_up(MathState& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    const int parsed = opkit::parse_args(
        argv, arg_specs,
        {{&op.has_operator, &op.operator_text}, {&op.has_seps, &op.seps}, {&op.has_scale, &op.scale},
         {&op.has_offset, &op.offset}, {&op.has_bias, &op.bias}, {&op.has_alpha, &op.alpha},
         {&op.has_beta, &op.beta}, {&op.has_x, &op.x}, {&op.has_y, &op.y}, {&op.has_fx, &op.fx},
         {&op.has_fy, &op.fy}, {&op.has_pinx, &op.pinx}, {&op.has_piny, &op.piny}, {&op.has_fpinx, &op.fpinx},
         {&op.has_fpiny, &op.fpiny}, {&op.has_window, &op.window}, {&op.has_fwindow, &op.fwindow},
         {&op.has_input, &op.inputs}, {&op.has_equation, &op.equation}});
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    if (!op.has_input || op.inputs == nullptr || op.inputs[0] == nullptr || op.inputs[1] == nullptr ||
        op.inputs[2] != nullptr)
        return opkit::refuse(st, msg::headers, "Requires two input headers.");

    auto plan = std::make_unique<Plan>();
    for (int k = 0; k < 2; ++k)
        if (analyse(st, *op.inputs[k], plan->in[k]) != 1) return -1;
    const QEngHeaderStruct& pri = *op.inputs[0];
    if (op.inputs[1]->bitsPerSample[0] != pri.bitsPerSample[0])
        return opkit::refuse(st, msg::input_format, "The primary and secondary image must have the same bit depths.");
    const int depth = int(pri.bitsPerSample[0]);

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, &pri);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input headers.");
    const std::uint32_t line = std::uint32_t(plan->in[0].line_bytes);
    out->minimumChunk = line;
    if (line > 0) {
        const std::uint64_t lines = out->preferredChunk / line;
        out->preferredChunk = std::uint32_t(std::min<std::uint64_t>((lines > 0 ? lines : 32) * line, UINT32_MAX / line * line));
    }

    // Placement.
    if (op.has_window && op.has_fwindow) return opkit::refuse(st, msg::arguments, "Can't specify both window and fwindow.");
    if (op.has_x && op.has_fx) return opkit::refuse(st, msg::arguments, "Cannot specify both x and fx");
    if (op.has_y && op.has_fy) return opkit::refuse(st, msg::arguments, "Cannot specify both y and fy");
    if (op.has_pinx && op.has_fpinx) return opkit::refuse(st, msg::arguments, "Cannot specify both pinx and fpinx");
    if (op.has_piny && op.has_fpiny) return opkit::refuse(st, msg::arguments, "Cannot specify both piny and fpiny");
    const InputInfo& a = plan->in[0];
    const InputInfo& b = plan->in[1];
    const int pw = int(std::min<std::int64_t>(a.width, INT32_MAX)), ph = int(std::min<std::int64_t>(a.height, INT32_MAX));
    QEngWin win{0, 0, pw, ph};
    if (op.has_fwindow) {
        if (QEngFWinToWin(pw, ph, &op.fwindow, &win) != 1) return opkit::refuse(st, msg::arguments, "Bad fwindow given.");
    } else if (op.has_window) {
        win = op.window;
    }
    if (QEngCropWin(pw, ph, &win) == 0) win = QEngWin{0, 0, 0, 0};
    const std::int64_t ox = placed(op.has_fx, op.fx, op.x, a.width) - placed(op.has_fpinx, op.fpinx, op.pinx, b.width);
    const std::int64_t oy = placed(op.has_fy, op.fy, op.y, a.height) - placed(op.has_fpiny, op.fpiny, op.piny, b.height);
    plan->overlap = place(ox, oy, b.width, b.height, a.width, a.height, win);
    plan->pass = plan->overlap.width < 1 || plan->overlap.height < 1;

    // Operator or equation.
    Params& pr = plan->params;
    if (op.has_operator) {
        const char* text = op.operator_text ? op.operator_text.get() : "";
        bool found = false;
        for (const OpName& n : op_names)
            if (same_word(text, n.name)) {
                pr.op = n.op;
                found = true;
            }
        if (!found) return opkit::refuse(st, msg::arguments, "Invalid operation given.");
        if (pr.op == Op::nop) plan->pass = true;
        pr.alpha = op.has_alpha ? op.alpha : 1.0;
        pr.beta = op.has_beta ? op.beta : 1.0;
        if (pr.op == Op::div && pr.beta == 0)
            return opkit::refuse(st, msg::arguments, "The zero beta will cause a divide by zero.");
        pr.scale = op.has_scale ? op.scale : pr.op == Op::cmp ? -0.5 : 1.0;
        if (op.has_offset) pr.bias = op.offset;
        else if (op.has_bias) pr.bias = op.bias;
        else if (pr.op == Op::cmp) pr.bias = depth == 32 ? 0.5 : double((1 << (depth - 1)) - 1);
        else pr.bias = 0;
    } else if (op.has_equation) {
        if (equation::mathCompile(op.equation.get(), st, plan->program) != 1) return -1;
        pr.op = Op::equation;
    } else {
        plan->pass = true;
    }

    // Separations.
    plan->enabled.assign(std::size_t(a.seps), 0);
    if (!op.has_seps || op.seps.empty()) {
        for (int k = 0; k < a.image_seps; ++k) plan->enabled[std::size_t(k)] = 1;
    } else if (a.image_seps > 0) {
        for (int k = 0; k < op.seps.count(); ++k)
            plan->enabled[std::size_t(std::clamp(op.seps[k], 1, a.image_seps) - 1)] = 1;
    }
    if (!plan->pass)
        for (int k = 0; k < a.seps; ++k)
            if (plan->enabled[std::size_t(k)] && k >= b.seps)
                return fail(st, msg::input_format, -1, "The secondary image has no separation %d to combine.", k + 1);

    plan->whole_lines = !plan->pass && covers_whole_lines(*plan);
    QEBase& base = op.head.base;
    base.workCallback.mvimvo = pass_lines;
    if (!plan->pass) {
        if (depth == 8) {
            // A rule that follows from the arguments serves scanline images without the
            // table; the table is built where it is used, and then tells the rule.
            plan->rule = proven_rule(pr);
            if (plan->rule == Rule::none || a.pixel || b.pixel) {
                plan->table.resize(65536);
                build_table(pr, &plan->program, plan->table.data());
                if (plan->rule == Rule::none) plan->rule = rule_of(plan->table.data());
                // A rule found for scanline images leaves the table unused.
                if (plan->rule != Rule::none && !a.pixel && !b.pixel) std::vector<std::uint8_t>().swap(plan->table);
            }
            plan->rule_kernel = rule_kernel(plan->rule);
            base.workCallback.mvimvo = lines8;
        } else {
            base.workCallback.mvimvo = depth == 16 ? lines16 : lines32;
        }
    }
    op.plan = std::move(plan);
    op.ins[0] = op.inputs[0];
    op.ins[1] = op.inputs[1];
    op.ins[2] = nullptr;
    op.outs[0] = out;
    op.outs[1] = nullptr;
    return QEBase_MVIMVO(&base, op.ins, 2, op.outs, 1);
}

}  // namespace

namespace {

template <class F>
void fill_table(std::uint8_t* table, F&& f) {
    for (unsigned pri = 0; pri < 256; ++pri)
        for (unsigned sec = 0; sec < 256; ++sec) table[(pri << 8) | sec] = std::uint8_t(f(pri, sec));
}

// Table entries from their values: to_sample(v, 255) for n values, n a multiple of 16, 16
// or 32 values a step. max and min give NaN and negatives 0 as to_sample does (either
// operand NaN gives the second); then for c in 0..255, c rounded half away from zero is
// (trunc(2c) + 1) / 2, and 2c is exact.
#if defined(__SSE2__)
void samples_base(const double* value, std::uint8_t* out, std::size_t n) {
    const __m128d zero = _mm_setzero_pd(), top = _mm_set1_pd(255.0);
    const __m128i one = _mm_set1_epi32(1);
    auto four = [&](const double* v) {
        __m128i t[2];
        for (int h = 0; h < 2; ++h) {
            const __m128d c = _mm_min_pd(_mm_max_pd(_mm_loadu_pd(v + 2 * h), zero), top);
            t[h] = _mm_cvttpd_epi32(_mm_add_pd(c, c));
        }
        return _mm_srai_epi32(_mm_add_epi32(_mm_unpacklo_epi64(t[0], t[1]), one), 1);
    };
    for (std::size_t k = 0; k < n; k += 16) {
        const __m128i lo = _mm_packs_epi32(four(value + k), four(value + k + 4));
        const __m128i hi = _mm_packs_epi32(four(value + k + 8), four(value + k + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(lo, hi));
    }
}

__attribute__((target("avx2"))) inline __m128i four_avx2(const double* v) {
    const __m256d c = _mm256_min_pd(_mm256_max_pd(_mm256_loadu_pd(v), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    return _mm_srai_epi32(_mm_add_epi32(_mm256_cvttpd_epi32(_mm256_add_pd(c, c)), _mm_set1_epi32(1)), 1);
}

__attribute__((target("avx2"))) void samples_avx2(const double* value, std::uint8_t* out, std::size_t n) {
    for (std::size_t k = 0; k < n; k += 16) {
        const __m128i lo = _mm_packs_epi32(four_avx2(value + k), four_avx2(value + k + 4));
        const __m128i hi = _mm_packs_epi32(four_avx2(value + k + 8), four_avx2(value + k + 12));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(lo, hi));
    }
}
#else
void samples_base(const double* value, std::uint8_t* out, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) out[k] = std::uint8_t(to_sample(value[k], 255));
}
#endif

void row_samples(const double* value, std::uint8_t* out, std::size_t n = 256) {
#if defined(__SSE2__)
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable())
        return samples_avx2(value, out, n);
#endif
    samples_base(value, out, n);
}

template <Op K>
void fill_operator(const Params& p, std::uint8_t* table) {
    double value[256];
    for (unsigned pri = 0; pri < 256; ++pri) {
        for (unsigned sec = 0; sec < 256; ++sec) value[sec] = combine_as<K>(p, pri, sec);
        row_samples(value, table + (pri << 8));
    }
}

// The equation over a row of the table at a time; one pair at a time when the program
// will not run that way.
void fill_equation(equation::MathProgram* program, std::uint8_t* table) {
    equation::LanePlan plan;
    if (program != nullptr && equation::prepare_lanes(*program, plan)) {
        // A row a run: longer runs gain nothing, and their heap scratch beside the table is
        // given back to the system after each set-up, to be faulted in afresh by the next.
        double pri[256], sec[256], value[256];
        for (unsigned k = 0; k < 256; ++k) sec[k] = k;
        std::vector<double> scratch;
        for (unsigned row = 0; row < 256; ++row) {
            std::fill(std::begin(pri), std::end(pri), double(row));
            equation::run_lanes(*program, plan, pri, sec, 256, value, scratch);
            row_samples(value, table + (row << 8));
        }
        // The cells as the pair-by-pair evaluation leaves them.
        equation::mathEvaluate(program, 255, 255);
        return;
    }
    fill_table(table, [&](unsigned p, unsigned s) { return unsigned(to_sample(equation::mathEvaluate(program, p, s), 255)); });
}

}  // namespace

void build_table(const Params& p, equation::MathProgram* program, std::uint8_t* table) {
    if (p.op == Op::equation) return fill_equation(program, table);
    if (is_bitwise(p.op)) return fill_table(table, [&](unsigned pri, unsigned sec) { return bitwise(p.op, pri, sec); });
    with_operator(p.op, [&](auto k) { fill_operator<decltype(k)::value>(p, table); });
}

}  // namespace imgforge::mathop

using namespace imgforge;

extern "C" IMGFORGE_API int QEngMath(QEngArgv argv, QEngState** state) {
    return opkit::run_op<mathop::MathState>(state, "math", {mathop::begin_image},
                                         [&](mathop::MathState& op) { return mathop::set_up(op, argv); });
}

namespace imgforge::mathop {
extern const QEngFuncDesc descriptor = opkit::Describe("math", "QEngMath", QEngMath)
                                    .args(arg_specs)
                                    .inputs(2)
                                    .synchronous(false)
                                    .formats(formats)
                                    .tests(self_tests)
                                    .about("combines two images with boolean and math functions",
                                           "file://${QE_RELEASE}/doc/xml/qeng/math.xml")
                                    .categories(categories);
}  // namespace imgforge::mathop

namespace imgforge::mathop {
namespace {

struct Span {
    std::int64_t pos, skip, len;
};

Span place_axis(std::int64_t origin, std::int64_t sec, std::int64_t pri, std::int64_t win_pos, std::int64_t win_len) {
    Span s{origin, 0, 0};
    if (s.pos < 0) {
        s.skip = -s.pos;
        s.pos = 0;
    }
    s.len = std::min(sec - s.skip, pri - s.pos);
    if (s.pos < win_pos) {
        s.skip += win_pos - s.pos;
        s.len -= win_pos - s.pos;
        s.pos = win_pos;
    }
    if (s.pos >= win_pos + win_len) s.len = 0;
    s.len = std::min(s.len, win_pos + win_len - s.pos);
    if (s.len < 0 || s.skip < 0) s.len = 0;
    return s;
}

}  // namespace

Overlap place(std::int64_t ox, std::int64_t oy, std::int64_t sw, std::int64_t sh, std::int64_t pw, std::int64_t ph,
              const QEngWin& window) {
    const Span h = place_axis(saturate_placement(ox), sw, pw, window.x, window.width);
    const Span v = place_axis(saturate_placement(oy), sh, ph, window.y, window.height);
    Overlap o;
    if (h.len <= 0 || v.len <= 0) return o;
    o.x = h.pos;
    o.y = v.pos;
    o.skip_x = h.skip;
    o.skip_y = v.skip;
    o.width = h.len;
    o.height = v.len;
    return o;
}

}  // namespace imgforge::mathop
