// The data-path operations nbranch, nsplit and devnull (QEngNBranch, QEngNSplit,
// QEngDevNull): copying one stream to outputs that consume at their own pace, cutting one
// image into crop windows, and draining streams.
//
// nbranch keeps three counts per image: B, the lines taken from the input; A, the lines
// every output has had; and per output the lines it has had (between A and the input's
// offered end). Without the smart buffer A equals B, and the lines some output has not
// had yet stay held on the input, so the input moves with the slowest output. With it,
// every line some output has had is taken, and lines A to B - 1 wait in the smart buffer
// for the slower outputs, so the input moves with the fastest.
#include "flow/paths.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/shapes/handover.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_pathops.h"
#include "qeng_sb.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge::flow_paths {

std::uint64_t stream_unit_bytes(const QEngHeaderStruct& h) {
    // As the shapes count: coded data and rasters without line bytes are byte streams.
    std::uint64_t bytes = 0;
    if (h.compression != 0) return 1;
    if (h.type == QENG_HDR_TYPE_INFO || h.interleave == QENG_INTERLEAVE_PIXEL) {
        bytes = h.bytesPerLine[0];
    } else {
        bytes = opkit::bytes_before(h, std::uint64_t{h.imageParts} + h.maskParts + h.extraParts);
    }
    return bytes == 0 ? 1 : bytes;
}

std::uint32_t preferred_chunk_bytes(std::uint32_t preferred, std::uint64_t line_bytes) {
    if (line_bytes == 0 || line_bytes > 0xffffffffu) return 0;
    std::uint64_t lines = preferred / line_bytes;
    if (lines == 0) lines = 32;
    while (lines > 1 && lines * line_bytes > 0xffffffffu) lines /= 2;
    return std::uint32_t(lines * line_bytes);
}

namespace {

// ---------------- nbranch ----------------

const char* const nbranch_args[] = {"copies:i", "smbuffer:", "input:h", nullptr};
const char* const dataflow_categories[] = {"dataflow", nullptr};

struct NBranchOp {
    opkit::OpHead head;
    int copies;
    int smbuffer;
    unsigned count;
    std::uint64_t line_bytes;
    opkit::HeaderList out_headers;  // count entries and a null
    opkit::Handle<std::uint64_t, qeng_internal_free> delivered;  // per output: lines of this image it has had
    std::uint64_t all_had;           // A
    std::uint64_t taken;             // B
    opkit::Handle<QEngSB, QEngSBFree> sb;  // lines all_had .. taken - 1, with smbuffer
};

int nbranch_begin(QEBase* b) {
    auto& op = opkit::op_of<NBranchOp>(b);
    std::fill(op.delivered.get(), op.delivered.get() + op.count, std::uint64_t{0});
    op.all_had = 0;
    op.taken = 0;
    if (op.sb) QEngSBAdvance(op.sb.get(), QEngSBBytesAvailable(op.sb.get()));
    return 1;
}

int nbranch_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held,
                 unsigned* in_consumed, unsigned char*** out_lines, unsigned* out_counts,
                 unsigned* /*out_held*/, unsigned* out_produced) {
    auto& op = opkit::op_of<NBranchOp>(b);
    QEngState* st = &b->state;
    const std::uint64_t offered = in_counts[0];
    const std::uint64_t from = op.taken, end = from + offered;
    const std::size_t line = std::size_t(op.line_bytes);
    unsigned char** in = in_lines[0];
    int ended = 0;
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &ended);

    std::uint64_t low = end, high = op.all_had;
    for (unsigned i = 0; i < op.count; ++i) {
        std::uint64_t d = op.delivered.get()[i];
        unsigned k = 0;
        for (; k < out_counts[i] && d < end; ++k, ++d) {
            unsigned char* dst = out_lines[i][k];
            if (d < from) {
                // Only lines below B are in the smart buffer, at their place after A.
                const intptr_t at = intptr_t((d - op.all_had) * op.line_bytes);
                if (QEngSBPeek(op.sb.get(), at, dst, intptr_t(line)) != intptr_t(line))
                    return fail(st, msg::allocation, 0, "Error allocating smartbuffer.");
            } else {
                std::memcpy(dst, in[d - from], line);
            }
        }
        out_produced[i] = k;
        op.delivered.get()[i] = d;
        // An input image may end short of its header's line count, or have none.
        if (ended && d == end && b->finishOutputImage != nullptr) b->finishOutputImage(b, i);
        low = std::min(low, d);
        high = std::max(high, d);
    }

    if (op.sb) {
        const std::uint64_t drop = std::min(low, from) - std::min(op.all_had, from);
        if (drop > 0) QEngSBAdvance(op.sb.get(), intptr_t(drop * op.line_bytes));
        for (std::uint64_t j = std::max(low, from); j < high; ++j)
            if (QEngSBAppend(op.sb.get(), in[j - from], intptr_t(line)) != intptr_t(line))
                return fail(st, msg::allocation, 0, "Error allocating smartbuffer.");
        op.all_had = low;
        op.taken = std::max(from, high);
    } else {
        op.all_had = low;
        op.taken = low;
    }
    // Lines not taken stay held, so none is dropped while an output is full.
    in_consumed[0] = unsigned(op.taken - from);
    in_held[0] = unsigned(offered - (op.taken - from));
    return 1;
}

int nbranch_init(NBranchOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_copies = 0, has_input = 0;
    void* inputs = nullptr;
    if (opkit::parse_args(argv, nbranch_args, {{&has_copies, &op.copies}, {&op.smbuffer}, {&has_input, &inputs}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, inputs);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    const std::uint64_t line = stream_unit_bytes(*in);
    if (line > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "Input lines are too long.");
    op.line_bytes = line;
    op.count = has_copies && op.copies >= 1 ? unsigned(std::min(op.copies, 4096)) : 1u;

    if (!op.out_headers.make(op.count))
        return opkit::refuse(st, msg::allocation, "Error allocating output headers.");
    for (unsigned i = 0; i < op.count; ++i) {
        QEngHeaderStruct* h = in->copy != nullptr ? in->copy(in) : nullptr;
        if (h == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input headers.");
        h->minimumChunk = std::uint32_t(line);
        h->preferredChunk = preferred_chunk_bytes(in->preferredChunk, line);
        op.out_headers.put(i, h);
    }
    op.delivered.reset(static_cast<std::uint64_t*>(qeng_internal_calloc(op.count, sizeof(std::uint64_t))));
    if (!op.delivered)
        return opkit::refuse(st, msg::allocation, "Error allocating internal buffer.");
    if (op.smbuffer) {
        op.sb.reset(QEngSBInit(0, intptr_t(line)));
        if (!op.sb) return opkit::refuse(st, msg::allocation, "Error allocating smartbuffer.");
    }
    op.head.base.workCallback.mvimvo = nbranch_work;
    QEngHeaderStruct* ins[2] = {in, nullptr};
    return QEBase_MVIMVO(&op.head.base, ins, 1, op.out_headers.get(), op.count);
}

// ---------------- nsplit ----------------

// 1 to 36 parts on a plane whose sides are counted in an int; either failing is refused in
// the same words.
constexpr const char* nsplit_bad_size = "QEngNSplit:  Invalid image size.";
const opkit::InputRules nsplit_shape =
    opkit::InputRules()
        .own_text(nsplit_bad_size,
                  [](const QEngHeaderStruct& h) {
                      const std::uint64_t parts = std::uint64_t{h.imageParts} + h.maskParts + h.extraParts;
                      return parts >= 1 && parts <= QENG_HDR_MAX_PARTS;
                  })
        .dimensions_text(nsplit_bad_size, {false, false, 0x7fffffffu});

const char* const nsplit_args[] = {"window:#i", "fwindow:#f", "input:h", nullptr};
const int nsplit_depths[] = {8, 16, -1};

struct HeaderFree {
    void operator()(QEngHeaderStruct* h) const noexcept { opkit::free_header(h); }
};
using HeaderPtr = std::unique_ptr<QEngHeaderStruct, HeaderFree>;

// One output: its window, its line bytes and the next input row it has to look at.
struct SplitOutput {
    QEngWin win{};
    std::size_t line_bytes = 0;
    std::uint64_t next_row = 0;
};

struct SplitPlan {
    std::size_t in_line = 0;
    std::vector<std::size_t> sep_in_offset, sep_bytes_per_pixel;
    std::vector<SplitOutput> outs;
    std::uint64_t taken = 0;  // input rows of this image consumed
    std::vector<HeaderPtr> headers;
    std::vector<QEngHeaderStruct*> header_list;  // null-ended
    QEngHeaderStruct* inputs[2] = {nullptr, nullptr};
};

struct NSplitOp {
    opkit::OpHead head;
    opkit::Owned<SplitPlan> plan;
};

int nsplit_begin(QEBase* b) {
    SplitPlan& p = *opkit::op_of<NSplitOp>(b).plan;
    p.taken = 0;
    for (SplitOutput& o : p.outs) o.next_row = 0;
    return 1;
}

// Every output takes the rows of its window among the offered ones, as its room allows;
// the input moves on with the output furthest behind, so no row is lost while an output
// is full, and the shape's buffers keep each chunk until its consumer is done with it.
int nsplit_work(QEBase* b, unsigned char*** in_lines, unsigned* in_counts, unsigned* in_held, unsigned* in_consumed,
                unsigned char*** out_lines, unsigned* out_counts, unsigned* /*out_held*/, unsigned* out_produced) {
    SplitPlan& p = *opkit::op_of<NSplitOp>(b).plan;
    const std::uint64_t from = p.taken, end = from + in_counts[0];
    unsigned char** in = in_lines[0];
    int ended = 0;
    if (b->inputImageEnded != nullptr) b->inputImageEnded(b, 0, &ended);
    std::uint64_t low = end;
    for (std::size_t k = 0; k < p.outs.size(); ++k) {
        SplitOutput& o = p.outs[k];
        const std::uint64_t top = std::uint64_t(o.win.y), bottom = top + std::uint64_t(o.win.height);
        const std::size_t left = std::size_t(o.win.x), width = std::size_t(o.win.width);
        std::uint64_t d = std::max(o.next_row, std::min(top, end));
        unsigned produced = 0;
        for (; d < std::min(bottom, end) && produced < out_counts[k]; ++d) {
            const unsigned char* src = in[d - from];
            unsigned char* dst = out_lines[k][produced++];
            for (std::size_t s = 0; s < p.sep_in_offset.size(); ++s) {
                const std::size_t bpp = p.sep_bytes_per_pixel[s];
                std::memcpy(dst, src + p.sep_in_offset[s] + bpp * left, bpp * width);
                dst += bpp * width;
            }
        }
        // Rows below the window are not needed by this output.
        if (d >= bottom) d = std::max(d, end);
        out_produced[k] = produced;
        o.next_row = d;
        if ((d >= bottom || (ended && d == end)) && b->finishOutputImage != nullptr) b->finishOutputImage(b, unsigned(k));
        low = std::min(low, d);
    }
    p.taken = low;
    in_consumed[0] = unsigned(low - from);
    in_held[0] = unsigned(end - low);
    return 1;
}

int nsplit_init(NSplitOp& op, QEngArgv argv) {
    QEngState* st = &op.head.base.state;
    int has_win = 0, win_count = 0, has_fwin = 0, fwin_count = 0, has_input = 0;
    int* win_values = nullptr;
    double* fwin_values = nullptr;
    void* inputs = nullptr;
    const int parsed = opkit::parse_args(argv, nsplit_args,
                                         {{&has_win, &win_count, &win_values},
                                          {&has_fwin, &fwin_count, &fwin_values},
                                          {&has_input, &inputs}});
    const engine_ptr<int> win_owner(win_values);
    const engine_ptr<double> fwin_owner(fwin_values);
    if (parsed != 1) return opkit::refuse(st, msg::arguments, "QEngNSplit:  Error parsing arguments.");
    if (has_win && (win_count % 4 != 0 || win_count < 0))
        return opkit::refuse(st, msg::arguments, "QEngNSplit:  Error with number of window values.");
    if (has_fwin && (fwin_count % 4 != 0 || fwin_count < 0))
        return opkit::refuse(st, msg::arguments, "QEngNSplit:  Error with number of fwindow values.");
    auto** list = static_cast<QEngHeaderStruct**>(inputs);
    int headers = 0;
    while (has_input && list != nullptr && list[headers] != nullptr && headers < 1024) ++headers;
    if (headers == 0) return opkit::refuse(st, msg::headers, "QEngNSplit:  Requires input headers.");
    if (headers != 1) return fail(st, msg::headers, -1, "QEngNSplit:  Expected 1 headers but got %d.", headers);
    const QEngHeaderStruct& in = *list[0];
    if (in.interleave != QENG_INTERLEAVE_SCANLINE)
        return opkit::refuse(st, msg::input_format, "QEngNSplit:  Input must be scanline interleaved.");
    if (in.compression != 0)
        return opkit::refuse(st, msg::input_format, "QEngNSplit:  Input must be uncompressed.");
    const std::uint64_t parts = std::uint64_t{in.imageParts} + in.maskParts + in.extraParts;
    opkit::Layout lay;  // where each separation starts (its parts are 1 to 36 by now)
    if (const int r = opkit::accept(st, nullptr, in, nsplit_shape, lay); r != 1) return r;
    const int width = int(in.dims[0]), height = int(in.dims[1]);

    auto plan = std::make_unique<SplitPlan>();
    for (std::uint64_t s = 0; s < parts; ++s) {
        const std::uint32_t depth = in.bitsPerSample[s];
        if (depth != 8 && depth != 16)
            return opkit::refuse(st, msg::input_format,
                                 "QEngNSplit:  Only 8 and 16 bits per sample are supported.");
        const std::size_t bpp = depth / 8;
        // Every window row is read from inside its separation's row.
        if (std::uint64_t(in.bytesPerLine[s]) < std::uint64_t(width) * bpp)
            return opkit::refuse(st, msg::input_format, "QEngNSplit:  Invalid image size.");
        plan->sep_in_offset.push_back(lay.offsets[s]);
        plan->sep_bytes_per_pixel.push_back(bpp);
    }
    if (lay.total_bytes > 0x7fffffffu) return opkit::refuse(st, msg::input_format, "QEngNSplit:  Invalid image size.");
    plan->in_line = lay.total_bytes;

    std::vector<QEngWin> windows;
    for (int i = 0; has_win && i + 3 < win_count; i += 4)
        windows.push_back(QEngWin{win_values[i], win_values[i + 1], win_values[i + 2], win_values[i + 3]});
    for (int i = 0; has_fwin && i + 3 < fwin_count; i += 4) {
        const QEngFWin f{fwin_values[i], fwin_values[i + 1], fwin_values[i + 2], fwin_values[i + 3]};
        QEngWin w{};
        if (QEngFWinToWin(width, height, &f, &w) != 1)
            return opkit::refuse(st, msg::input_format, "QEngNSplit:  Invalid window.");
        windows.push_back(w);
    }
    // Without windows the whole image is the one output, as a caller of a split expects.
    if (windows.empty()) windows.push_back(QEngWin{0, 0, width, height});
    for (QEngWin& w : windows) {
        if (QEngCropWin(width, height, &w) == 0)
            return opkit::refuse(st, msg::input_format, "QEngNSplit:  Invalid window.");
        // A window wholly outside the image is an empty image, without rows of no bytes.
        if (w.width == 0 || w.height == 0) w.width = w.height = 0;
    }

    const std::size_t n = windows.size();
    for (const QEngWin& w : windows) {
        SplitOutput o;
        o.win = w;
        QEngHeaderStruct* copy = in.copy != nullptr ? in.copy(&in) : nullptr;
        if (copy == nullptr) {
            fail(st, msg::allocation, 0, "%s", "QEngNSplit:  Error creating output headers.");
            return 0;
        }
        HeaderPtr h(copy);
        h->dims[0] = std::uint32_t(w.width);
        h->dims[1] = std::uint32_t(w.height);
        h->alignment = 0;
        for (std::uint64_t s = 0; s < parts; ++s) {
            const std::size_t bytes = plan->sep_bytes_per_pixel[s] * std::size_t(w.width);
            h->bytesPerLine[s] = std::uint32_t(bytes);
            o.line_bytes += bytes;
        }
        h->minimumChunk = std::uint32_t(o.line_bytes);
        const std::uint64_t in_lines = in.preferredChunk / std::max<std::size_t>(plan->in_line, 1);
        h->preferredChunk =
            preferred_chunk_bytes(std::uint32_t(std::min<std::uint64_t>(in_lines * o.line_bytes, 0xffffffffu)), o.line_bytes);
        plan->headers.push_back(std::move(h));
        plan->header_list.push_back(plan->headers.back().get());
        plan->outs.push_back(std::move(o));
    }
    plan->header_list.push_back(nullptr);
    plan->inputs[0] = list[0];
    op.head.base.workCallback.mvimvo = nsplit_work;
    SplitPlan* p = plan.get();
    op.plan = std::move(plan);
    return QEBase_MVIMVO(&op.head.base, p->inputs, 1, p->header_list.data(), unsigned(n));
}

// ---------------- devnull ----------------

const char* const devnull_args[] = {"input:h", nullptr};
const char* const devnull_formats[] = {"image(*) mask(*) omega(*)", nullptr};
const char* const devnull_categories[] = {"dataflow", "writers", "miscellaneous", nullptr};

struct SinkPlan {
    std::vector<QEngChunk> records;
    std::vector<QEngChunk*> in_list;  // null-ended
    QEngHeaderStruct* no_outputs[1] = {nullptr};
};

struct DevNullOp {
    QEngState state;
    opkit::Owned<SinkPlan> plan;
};

// The records of the chunk queue only: the caller keeps the buffers they name.
void free_queue_records(QEngState* st) { handover::free_queue(st); }

int devnull_process(QEngState* st) {
    auto* op = reinterpret_cast<DevNullOp*>(st);
    for (std::size_t i = 0; i + 1 < op->plan->in_list.size(); ++i) {
        QEngChunk* c = op->plan->in_list[i];
        if (c == nullptr) return fail(st, msg::chunks, 0, "Error finishing input chunk");
        // A lent buffer goes back through the queue, already finished with. Any other record
        // stays as given: a graph drops the buffer it names once the call returns, and
        // cleared here that reference would be lost, leaving a producer that reuses its
        // own memory waiting for ever for that buffer to come back.
        if (handover::is_managed(*c) && !handover::give_back(st, *c))
            return fail(st, msg::chunks, 0, "Error finishing input chunk");
    }
    return 1;
}

int devnull_init(DevNullOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    int has_input = 0;
    void* inputs = nullptr;
    if (opkit::parse_args(argv, devnull_args, {{&has_input, &inputs}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(inputs);
    std::size_t count = 0;
    while (has_input && list != nullptr && list[count] != nullptr && count < 4096) ++count;
    auto plan = std::make_unique<SinkPlan>();
    plan->records.assign(count, QEngChunk{});
    for (QEngChunk& c : plan->records) plan->in_list.push_back(&c);
    plan->in_list.push_back(nullptr);
    st->inChunks = plan->in_list.data();
    st->outHeaders = plan->no_outputs;
    st->numOutputs = 0;
    // Marked as the shaped states are, so a graph lends its buffers and takes them back
    // through the chunk queue.
    st->flags |= QENG_STATE_SHAPED;
    op.plan = std::move(plan);
    return 1;
}

}  // namespace

bool is_devnull(const QEngState* st) { return st != nullptr && st->processPoint == devnull_process; }

}  // namespace imgforge::flow_paths

using namespace imgforge;
using namespace imgforge::flow_paths;

extern "C" IMGFORGE_API int QEngNBranch(QEngArgv argv, QEngState** state) {
    return opkit::run_op<NBranchOp>(state, "nbranch", {nbranch_begin},
                                    [&](NBranchOp& op) { return nbranch_init(op, argv); });
}

extern "C" IMGFORGE_API int QEngNSplit(QEngArgv argv, QEngState** state) {
    return opkit::run_op<NSplitOp>(state, "QEngNSplit", {nsplit_begin},
                                   [&](NSplitOp& op) { return nsplit_init(op, argv); });
}

extern "C" IMGFORGE_API int QEngDevNull(QEngArgv argv, QEngState** state) {
    return opkit::run_plain_op<DevNullOp, free_queue_records>(state, "devnull", devnull_process,
                                                              [&](DevNullOp& op) { return devnull_init(op, argv); });
}

namespace imgforge::flow_paths {

extern const QEngFuncDesc nbranch_descriptor = opkit::Describe("nbranch", "QEngNBranch", QEngNBranch)
                                            .args(nbranch_args)
                                            .inputs(1)
                                            .outputs(-1)
                                            .synchronous(false)
                                            .about("splits data path", "file://${QE_RELEASE}/doc/xml/qeng/nbranch.xml")
                                            .categories(dataflow_categories);

extern const QEngFuncDesc nsplit_descriptor =
    opkit::Describe("nsplit", "QEngNSplit", QEngNSplit)
        .args(nsplit_args)
        .bit_depths(nsplit_depths)
        .inputs(1)
        .outputs(-1)
        .synchronous(false)
        .interleaves(QENG_DESC_SCANLINE)
        .about("takes multiple crop windows and splits the images into separate image paths",
               "file://${QE_RELEASE}/doc/xml/qeng/nsplit.xml")
        .categories(dataflow_categories);

extern const QEngFuncDesc devnull_descriptor = opkit::Describe("devnull", "QEngDevNull", QEngDevNull)
                                            .args(devnull_args)
                                            .inputs(-1)
                                            .outputs(0)
                                            .synchronous(false)
                                            .formats(devnull_formats)
                                            .about("A generic data sink", "file://${QE_RELEASE}/doc/xml/qeng/devnull.xml")
                                            .categories(devnull_categories);

}  // namespace imgforge::flow_paths
