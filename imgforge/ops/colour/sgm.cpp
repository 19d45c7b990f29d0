// sgm: spatial gamut mapping. Maps an 8-bit image into a device's gamut through its ICC
// profile while keeping the fine detail the mapping flattens. Exports the init point
// QEngSGM.
//
// It computes nothing itself: a fixed chain of operations started by name at init,
//   [gamma] [changespace to cielab] [trc on L*] nbranch -> icc (copy 0) -> hpf (with copy 1)
//   [changespace to the output space]
// is driven chunk by chunk inside the process call. The L* curve runs ahead of the branch,
// so both copies carry it and the profile is applied once. hpf gives its lines some rows
// behind its input, and nbranch holds lines its outputs have no room for; after each chunk
// the chain is called with empty chunks while any step still gives lines, and what the
// last step gave over all those calls goes out as this call's chunk.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/messages.h"
#include "core/opkit.h"
#include "ops/colour/chained.h"
#include "flow/inner_chain.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {
namespace {

const char* const sgm_args[] = {"profile:s", "lstar:s",    "size:#i", "gain:#f", "gamma:#f",
                                "outspace:s", "debug:",    "input:h", nullptr};
const char* const sgm_spaces[] = {"srgb", "rgblinear", "graylinear", "cielab", nullptr};
const int sgm_depths[] = {8, -1};
const char* const sgm_categories[] = {"formatter", nullptr};
// Empty rounds in a row after which a chain that still gives nothing is left to the next call.
constexpr int idle_rounds = 2;

using inner::ArgList;

struct SgmOp {
    opkit::ChunkOp c;
    inner::Chain steps;  // [gamma], [changespace], [trc]
    inner::InnerPtr branch, icc, hpf, final_step;
    // The headers the steps were started on; they outlive the steps that borrow them.
    opkit::OwnedHeader gamma_header, icc_header, hpf_headers[2], final_header;
    std::uint32_t width, height;
    std::size_t out_line;
    std::uint32_t lines_out;
    std::vector<std::uint8_t> second;    // copy 1, when it shares copy 0's buffer
    std::vector<std::uint8_t> gathered;  // this call's output lines
};

SgmOp& sgm_of(QEngState* st) { return *std::launder(reinterpret_cast<SgmOp*>(st)); }

using chained::refuse_text;

int step_failed(QEngState* st, int r, const QEngState* step, const char* text) {
    return chained::process_failed(st, r, step, text);
}

using chained::call;

// One pass of piece through the whole chain; moved tells whether any step gave lines.
int round(SgmOp& op, inner::Piece piece, bool& moved) {
    QEngState* st = &op.c.state;
    const char* list_text = "QEngSGM:  Error calling QEngCallProcess() for state list.";
    if (!op.steps.empty()) {
        std::size_t failed = 0;
        if (const int r = op.steps.push(piece, failed); r != 1)
            return step_failed(st, r, op.steps.step(failed), list_text);
        moved = moved || piece.lines > 0;
    }
    inner::Piece copies[2];
    if (const int r = call(op.branch.get(), {piece}, copies, 2); r != 1)
        return step_failed(st, r, op.branch.get(), list_text);
    moved = moved || copies[0].lines > 0 || copies[1].lines > 0;
    if (copies[1].data != nullptr && copies[1].data == copies[0].data && copies[1].bytes > 0) {
        const auto* s = static_cast<const std::uint8_t*>(copies[1].data);
        op.second.assign(s, s + copies[1].bytes);
        copies[1].data = op.second.data();
    }
    inner::Piece mapped;
    if (const int r = call(op.icc.get(), {copies[0]}, &mapped, 1); r != 1)
        return step_failed(st, r, op.icc.get(), "QEngSGM:  Error calling QEngCallProcess() for icc.");
    moved = moved || mapped.lines > 0;
    inner::Piece result;
    if (const int r = call(op.hpf.get(), {mapped, copies[1]}, &result, 1); r != 1)
        return step_failed(st, r, op.hpf.get(), "QEngSGM:  Error calling QEngCallProcess() for HPF.");
    moved = moved || result.lines > 0;
    if (op.final_step) {
        inner::Piece in = result;
        if (const int r = call(op.final_step.get(), {in}, &result, 1); r != 1)
            return step_failed(st, r, op.final_step.get(), "QEngSGM:  Error calling QEngCallProcess() for A.");
        moved = moved || result.lines > 0;
    }
    if (result.data != nullptr && result.lines > 0 && op.out_line > 0) {
        std::size_t n = std::min(std::size_t(result.lines), std::size_t(std::max(result.bytes, 0)) / op.out_line);
        n = std::min<std::size_t>(n, op.height - op.lines_out);
        const auto* s = static_cast<const std::uint8_t*>(result.data);
        op.gathered.insert(op.gathered.end(), s, s + n * op.out_line);
        op.lines_out += std::uint32_t(n);
    }
    return 1;
}

int sgm_process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        SgmOp& op = sgm_of(st);
        op.gathered.clear();
        const QEngChunk in = op.c.in_chunk;
        bool moved = false;
        if (const int r = round(op, inner::piece_of(in), moved); r != 1) return r;
        for (int idle = 0; op.lines_out < op.height && idle < idle_rounds;) {
            moved = false;
            if (const int r = round(op, inner::Piece{}, moved); r != 1) return r;
            idle = moved ? 0 : idle + 1;
        }
        const bool last = op.lines_out >= op.height;
        QEngChunk& out = op.c.out_chunk;
        out = QEngChunk{};
        out.data = op.gathered.empty() ? nullptr : op.gathered.data();
        out.bytes = int(op.gathered.size());
        out.lines = op.out_line > 0 ? int(op.gathered.size() / op.out_line) : 0;
        out.flags = last ? QENG_CHUNK_LAST : 0;
        return 1;
    });
}

int sgm_end(QEngState* st) {
    SgmOp& op = sgm_of(st);
    op.final_step.reset();
    op.hpf.reset();
    op.icc.reset();
    op.branch.reset();
    op.steps.end();
    return opkit::end_chunk_op<SgmOp>(st);
}

int start(QEngState* st, const char* name, ArgList& args, inner::InnerPtr& slot, const std::string& text) {
    return chained::start(st, name, args.argv(), slot, text);
}

int start_step(SgmOp& op, const char* name, ArgList& args, const std::string& text) {
    return chained::start(&op.c.state, op.steps, name, args.argv(), text);
}

QEngHeaderStruct* duplicate(opkit::OwnedHeader& slot, const QEngHeaderStruct* h) {
    slot.reset(h != nullptr && h->copy != nullptr ? h->copy(h) : nullptr);
    if (!slot) throw std::bad_alloc();
    return slot.get();
}

int sgm_init(SgmOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngSGM";
    st->endPoint = sgm_end;
    int has_profile = 0, has_lstar = 0, has_size = 0, has_gain = 0, has_gamma = 0, has_outspace = 0, debug = 0,
        has_input = 0;
    opkit::Text profile, lstar, outspace;
    opkit::List<int> size;
    opkit::List<double> gain, gamma;
    void* input = nullptr;
    if (opkit::parse_args(argv, sgm_args,
                          {{&has_profile, &profile},
                           {&has_lstar, &lstar},
                           {&has_size, &size},
                           {&has_gain, &gain},
                           {&has_gamma, &gamma},
                           {&has_outspace, &outspace},
                           {&debug},
                           {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "QEngSGM:  Error parsing arguments.");
    if (!has_profile || !profile)
        return opkit::refuse(st, msg::arguments, "QEngSGM:  profile file option is required.");
    int count = 0;
    if (has_input && input != nullptr)
        for (auto* const* h = static_cast<QEngHeaderStruct* const*>(input); *h != nullptr; ++h) ++count;
    if (count == 0) return opkit::refuse(st, msg::headers, "QEngSGM:  Requires input headers.");
    if (count != 1) return fail(st, msg::headers, -1, "QEngSGM:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];
    if (in->bitsPerSample[0] != 8)
        return opkit::refuse(st, msg::input_format, "QEngSGM:  Only 8 bit images are supported.");
    const QEngColor photometry = in->photometry;
    const QEngColor out_code = has_outspace && outspace ? QEngStr2Clr(outspace.get()) : QENG_COLOR_CIELAB;

    QEngHeaderStruct* list[2] = {in, nullptr};
    if (has_gamma) {
        list[0] = duplicate(op.gamma_header, in);
        ArgList a;
        a.add("input:h", {list}).list("gamma:#f", gamma);
        if (const int r =
                start_step(op, "gamma", a, msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngGamma."));
            r != 1)
            return r;
        list[0] = op.steps.last_header();
    }
    static const char lab[] = "cielab";
    if (photometry != QENG_COLOR_CIELAB) {
        ArgList a;
        a.add("input:h", {list}).add("outspace:s", {lab}).add("precise:");
        if (const int r = start_step(op, "changespace", a,
                                     msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngChangespace."));
            r != 1)
            return r;
        list[0] = op.steps.last_header();
    }
    if (has_lstar && lstar) {
        ArgList a;
        a.add("input:h", {list}).add("trc:#s", {lstar.get()});
        if (const int r = start_step(op, "trc", a, msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngtrc."));
            r != 1)
            return r;
        list[0] = op.steps.last_header();
    }
    {
        static const int copies = 2;
        ArgList a;
        a.add("input:h", {list}).add("copies:i", {&copies});
        if (const int r = start(st, "nbranch", a, op.branch,
                                msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngNBranch."));
            r != 1)
            return r;
    }
    QEngHeaderStruct* current = op.branch->outHeaders[0];
    {
        QEngHeaderStruct* icc_list[2] = {duplicate(op.icc_header, current), nullptr};
        ArgList a;
        a.add("input:h", {icc_list}).add("iccfile:#s", {profile.get()});
        if (const int r =
                start(st, "icc", a, op.icc, msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngicc."));
            r != 1)
            return r;
    }
    {
        // Input 0 is described by what icc gives, so that hpf itself refuses a profile
        // whose output is not the Lab stream's layout.
        QEngHeaderStruct* hpf_list[3] = {duplicate(op.hpf_headers[0], op.icc->outHeaders[0]),
                                         duplicate(op.hpf_headers[1], current), nullptr};
        ArgList a;
        a.add("input:h", {hpf_list});
        if (has_size) a.list("size:#i", size);
        if (has_gain) a.list("gain:#f", gain);
        if (const int r =
                start(st, "hpf", a, op.hpf, msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngHPF."));
            r != 1)
            return r;
    }
    // What hpf gives (the Lab stream's three image parts) is what the last step takes.
    current = op.hpf->outHeaders[0];
    const QEngColor target = has_outspace ? out_code : photometry;
    if (target != QENG_COLOR_CIELAB) {
        QEngHeaderStruct* final_list[2] = {duplicate(op.final_header, current), nullptr};
        const char* space = QEngClr2Str(target);
        ArgList a;
        a.add("input:h", {final_list}).add("outspace:s", {space}).add("precise:");
        if (const int r = start(st, "changespace", a, op.final_step,
                                msg_text(msg::inner_operation, "QEngSGM:  Unable to init QEngChangespace."));
            r != 1)
            return r;
        current = op.final_step->outHeaders[0];
    }
    op.width = current->dims[0];
    op.height = opkit::dimension(*current, 1);
    op.out_line = std::size_t(std::max(QEngHeaderGetTotalBytes(current), 0));
    op.c.headers[0] = current->copy != nullptr ? current->copy(current) : nullptr;
    if (op.c.headers[0] == nullptr) return opkit::refuse(st, msg::allocation, "Error duplicating input header.");
    (void)debug;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngSGM(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<SgmOp>(state, sgm_process, [&](SgmOp& op) { return sgm_init(op, argv); });
}

extern const QEngFuncDesc sgm_descriptor = opkit::Describe("sgm", "QEngSGM", QEngSGM)
                                               .args(sgm_args)
                                               .color_spaces(sgm_spaces)
                                               .bit_depths(sgm_depths)
                                               .synchronous(false)
                                               .interleaves(QENG_DESC_SCANLINE)
                                               .about("spatial gamut mapping", nullptr)
                                               .categories(sgm_categories);

}  // namespace imgforge::colour_ops
