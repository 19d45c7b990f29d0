// The multi-stream line shape MIMO and the vector shapes SVI, SVO, SVISVO and MVIMVO
// (qeng_shape.h), over the common steps of core/shape_base.h.
#include <algorithm>
#include <cstdint>

#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/shape_base.h"
#include "core/shapes/shape_onesided.h"
#include "qeng_messages.h"
#include "qeng_state.h"

using namespace imgforge;
using namespace imgforge::shape;

namespace {

// MIMO and MVIMVO share one layout: line vectors (MIMO) or line-array references
// (MVIMVO), and per side one allocation of three count arrays.
struct MultiBlock {
    unsigned inputCount;
    unsigned outputCount;
    void** inputLines;
    void** outputLines;
    unsigned* inputCounts;   // available, held, consumed
    unsigned* outputCounts;  // available, held, produced
    QEBaseStream* ins;
    QEBaseStream* outs;
    int lastImage;
    int phase;
    int idle;  // MIMO's idle flag (run_two_sided)
};

// The window shape's block: several inputs, one output, and for each input a row of size line
// pointers around the current line. The current line sits at index size - after - 1, so size 5
// with after 2 gives two lines above it and two below.
struct MwisoBlock {
    unsigned inputCount;
    QEBaseStream* ins;
    QEBaseStream out;
    unsigned released;  // input lines released in this image, the same for every input
    int phase;
    int lastImage;
    unsigned char** windows;  // inputCount windows of size entries, one allocation
    // Entry k points at the first slot of input k's window. The process step shifts the pointers
    // inside the window, so these references stay as setup wrote them.
    unsigned char*** windowRefs;
    unsigned after;
    unsigned size;
};

// The callback's counts, cut to what it was offered: held lines follow the consumed ones.
void clamp(unsigned count, unsigned& done, unsigned& held) {
    // done is cut first because held is limited by what remains. With 10 lines offered, done 7 and
    // held 5 become 7 and 3; done 12 becomes 10 and leaves held 0, so the unsigned subtraction
    // below cannot wrap.
    done = std::min(done, count);
    held = std::min(held, count - done);
}

// ---- methods

int multi_set_count(QEBase* b, unsigned count) {
    auto* blk = block_of<MultiBlock>(b);
    // The output count can be set only once: a non-null outs means it was already chosen, and the
    // call returns 0.
    if (blk == nullptr || blk->outs != nullptr) return 0;
    return engine_guard(&b->state, [&] {
        QEngState* st = &b->state;
        // The extra element keeps a count of 0 from asking for an empty allocation. Null then
        // means failure, and a non-null outs records that the count was set, even to 0.
        blk->outs = static_cast<QEBaseStream*>(qeng_internal_calloc(count + 1, sizeof(QEBaseStream)));
        blk->outputLines = static_cast<void**>(qeng_internal_calloc(count + 1, sizeof(void*)));
        blk->outputCounts = static_cast<unsigned*>(qeng_internal_calloc(3 * std::size_t{count} + 1, sizeof(unsigned)));
        if (blk->outs == nullptr || blk->outputLines == nullptr || blk->outputCounts == nullptr)
            return no_structure(b, -1);
        // The count is stored only once all three arrays exist, so it does not describe arrays
        // that failed to allocate.
        blk->outputCount = count;
        // No headers are given here; they come one by one through setOutputHeader, or from
        // multi_setup right after this call.
        const int r = setup_outputs(b, Streams{blk->outs, count}, nullptr);
        if (r != 1) return r;
        // The outputs stop being open only after their setup succeeded. multi_setup raises this
        // flag when MVIMVO starts without outputs.
        st->flags &= ~QENG_STATE_OUTPUTS_OPEN;
        return 1;
    });
}

// ---- SVI

int svi_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<OneSidedBlock>(b);
    QEBaseStream& in = blk->stream;
    // run_input_side calls this step only while an image is in progress. The step must move the
    // stream on itself, since the walk then looks at the stream to see whether the image has
    // ended.
    return run_input_side(b, *blk, [&](Result& result) {
        const long i = gather_input(in);
        // The comparison turns the result 0 into false, which tells the walk that the call was
        // stopped.
        if (i < 0) return no_structure(b, 0) != 0;
        // Both counts start at 0, so without a work callback, or with one that writes neither
        // count, no line is consumed or held.
        unsigned held = 0, consumed = 0;
        if (b->workCallback.svi != nullptr &&
            !result.take(b->workCallback.svi(b, in.linePointers, static_cast<unsigned>(i), &held, &consumed)))
            return false;
        // The callback's numbers must be cut before they move the stream, as it may report more
        // lines than it was offered.
        clamp(static_cast<unsigned>(i), consumed, held);
        advance_input(in, consumed, held, blk->lastImage);
        return true;
    });
}

// ---- SVO

int svo_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<OneSidedBlock>(b);
    QEBaseStream& out = blk->stream;
    // The true argument makes the walk count finished images, so the stream ends by itself once
    // imagesPerStream is reached, if that is not 0. The work step runs at most once per process
    // call, because the walk stops when the image is unfinished and also after marking its end.
    return run_output_side(b, *blk, true, [&](Result& result) {
        const long o = gather_output(out);
        if (o < 0) return no_structure(b, 0) != 0;
        unsigned held = 0, produced = 0;
        if (b->workCallback.svo != nullptr &&
            !result.take(b->workCallback.svo(b, out.linePointers, static_cast<unsigned>(o), &held, &produced)))
            return false;
        // Here done means lines produced: of 8 offered, produced 6 and held 4 become 6 and 2.
        clamp(static_cast<unsigned>(o), produced, held);
        advance_output(out, produced, held);
        return true;
    });
}

// ---- SVISVO

int svisvo_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<PairBlock>(b);
    QEBaseStream& in = blk->in;
    QEBaseStream& out = blk->out;
    return run_pair(b, *blk, blk->inPlace != 0, [&](Result& result) {
        // Both sides are gathered before either is checked, and the callback sees them together
        // with separate counts.
        const long i = gather_input(in);
        const long o = gather_output(out);
        if (i < 0 || o < 0) return no_structure(b, 0) != 0;
        unsigned ih = 0, ic = 0, oh = 0, op = 0;
        if (b->workCallback.svisvo != nullptr &&
            !result.take(b->workCallback.svisvo(b, in.linePointers, static_cast<unsigned>(i), &ih, &ic,
                                                out.linePointers, static_cast<unsigned>(o), &oh, &op)))
            return false;
        // Each side is cut against its own offer, so the callback may consume 3 lines and produce
        // 5 in the same pass.
        clamp(static_cast<unsigned>(i), ic, ih);
        clamp(static_cast<unsigned>(o), op, oh);
        advance_input(in, ic, ih, blk->lastImage);
        advance_output(out, op, oh);
        return true;
    }, true);
}

// ---- MIMO and MVIMVO

int mimo_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<MultiBlock>(b);
    const Streams ins{blk->ins, blk->inputCount}, outs{blk->outs, blk->outputCount};
    auto** in_vec = reinterpret_cast<unsigned char**>(blk->inputLines);
    auto** out_vec = reinterpret_cast<unsigned char**>(blk->outputLines);
    return run_two_sided(b, ins, outs, false, blk->phase, blk->lastImage, [&](Result& result) {
        bool failed = false;
        // -1 stands for "no count yet", so the first input sets n and later ones can only lower
        // it. Setup refuses zero inputs, so n does come from an input.
        long n = -1;
        for (unsigned k = 0; k < ins.count; ++k) {
            const long c = gather_input(ins[k]);
            // A failed gather is stored as 0 to keep the negative value out of the unsigned array;
            // failed carries the error instead.
            blk->inputCounts[k] = static_cast<unsigned>(std::max(0L, c));
            if (c < 0) failed = true;
            n = n < 0 ? c : std::min(n, c);
        }
        const long from_inputs = n;
        for (unsigned k = 0; k < outs.count; ++k) {
            const long c = gather_output(outs[k]);
            if (c < 0) failed = true;
            n = std::min(n, c);
        }
        if (failed) return no_structure(b, 0) != 0;
        // Set when the outputs did not limit the pass. Inputs with 8 and 5 lines and an output
        // with room for 6 give n = 5 and set it; room for 3 gives n = 3 against 5 from the inputs
        // and clears it.
        blk->idle = n == from_inputs;
        const auto lines = static_cast<unsigned>(std::max(0L, n));
        // The callback runs once per line, with line l of every stream in the two vectors. If it
        // stops the call, the streams have not been advanced for this pass, not even for the lines
        // already handled.
        for (unsigned l = 0; l < lines; ++l) {
            for (unsigned k = 0; k < ins.count; ++k) in_vec[k] = ins[k].linePointers[l];
            for (unsigned k = 0; k < outs.count; ++k) out_vec[k] = outs[k].linePointers[l];
            if (b->workCallback.mimo != nullptr && !result.take(b->workCallback.mimo(b, in_vec, out_vec)))
                return false;
        }
        // An ended input limits the image only when its last available line was used in this pass.
        // If it has 5 lines left and only 3 were processed, the outputs must stay open for the
        // other 2.
        bool an_input_ended = false;
        for (unsigned k = 0; k < ins.count; ++k)
            if ((ins[k].imageComplete || ins[k].streamEnded) && blk->inputCounts[k] == lines)
                an_input_ended = true;
        // Only outputs without a set linesPerImage are closed by the end of an input.
        for (unsigned k = 0; k < outs.count; ++k)
            if (an_input_ended && outs[k].linesPerImage == 0) outs[k].imageComplete = 1;
        for (unsigned k = 0; k < ins.count; ++k) advance_input(ins[k], lines, 0, blk->lastImage);
        bool all_complete = true;
        // imageComplete is read after advance_output, so completion that the advance itself brings
        // about counts too. The phase changes only when every output is complete.
        for (unsigned k = 0; k < outs.count; ++k) {
            advance_output(outs[k], lines, 0);
            all_complete = all_complete && outs[k].imageComplete;
        }
        if (all_complete) blk->phase = phase_draining;
        return true;
    }, false, &blk->idle);
}

int mvimvo_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<MultiBlock>(b);
    // outs is null until the output count is set, and the shape then runs with no outputs at all.
    const Streams ins{blk->ins, blk->inputCount}, outs{blk->outs, blk->outs ? blk->outputCount : 0};
    const unsigned ni = ins.count, no = outs.count;
    unsigned* ic = blk->inputCounts;
    unsigned* oc = blk->outputCounts;
    return run_two_sided(b, ins, outs, false, blk->phase, blk->lastImage, [&](Result& result) {
        bool failed = false;
        // All three parts are cleared on each pass, so held and consumed counts from the last pass
        // cannot be taken for answers of this one. oc does not exist before the outputs do.
        std::fill(ic, ic + 3 * std::size_t{ni}, 0u);
        if (oc != nullptr) std::fill(oc, oc + 3 * std::size_t{no}, 0u);
        for (unsigned k = 0; k < ni; ++k) {
            const long c = gather_input(ins[k]);
            if (c < 0) failed = true;
            ic[k] = static_cast<unsigned>(std::max(0L, c));
            // The callback gets the address of the stream's whole pointer array, stored after
            // gather_input so that it matches the count just taken.
            blk->inputLines[k] = ins[k].linePointers;
        }
        for (unsigned k = 0; k < no; ++k) {
            const long c = gather_output(outs[k]);
            if (c < 0) failed = true;
            oc[k] = static_cast<unsigned>(std::max(0L, c));
            blk->outputLines[k] = outs[k].linePointers;
        }
        if (failed) return no_structure(b, 0) != 0;
        // The three counts lie one after the other, each as long as the number of streams. With
        // two inputs, ic[0..1] are available, ic[2..3] held and ic[4..5] consumed.
        if (b->workCallback.mvimvo != nullptr &&
            !result.take(b->workCallback.mvimvo(
                b, reinterpret_cast<unsigned char***>(blk->inputLines), ic, ic + ni, ic + 2 * ni,
                reinterpret_cast<unsigned char***>(blk->outputLines), oc, oc ? oc + no : nullptr,
                oc ? oc + 2 * no : nullptr)))
            return false;
        for (unsigned k = 0; k < ni; ++k) {
            // For input 1 of 2 this cuts consumed ic[5] and held ic[3] against available ic[1].
            clamp(ic[k], ic[2 * ni + k], ic[ni + k]);
            advance_input(ins[k], ic[2 * ni + k], ic[ni + k], blk->lastImage);
        }
        // Starting from no > 0 keeps a shape without outputs from counting as complete after an
        // empty loop.
        bool all_complete = no > 0;
        for (unsigned k = 0; k < no; ++k) {
            clamp(oc[k], oc[2 * no + k], oc[no + k]);
            advance_output(outs[k], oc[2 * no + k], oc[no + k]);
            all_complete = all_complete && outs[k].imageComplete;
        }
        if (all_complete) blk->phase = phase_draining;
        return true;
    });
}

// Shared setup of MIMO and MVIMVO. The callbacks and methods are installed before the stream
// arrays are allocated, so the end callback is already in place if a later step fails.
int multi_setup(QEBase* b, QEngHeaderStruct** inputs, unsigned ni, QEngHeaderStruct** outputs,
                unsigned no, bool vector) {
    QEngState* st = &b->state;
    st->processPoint = vector ? mvimvo_process : mimo_process;
    if (!vector) st->flags |= QENG_STATE_LOCKSTEP;
    st->endPoint = indexed_end<MultiBlock, &MultiBlock::inputLines, &MultiBlock::outputLines>;
    auto* blk = make_block<MultiBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->phase = phase_awaiting;
    b->inputStreamEnded = indexed_input_stream_ended<MultiBlock>;
    b->inputImageEnded = indexed_input_image_ended<MultiBlock>;
    // Only MVIMVO lets the caller finish outputs and choose their number and headers later; for
    // MIMO both finish methods are no_command.
    if (vector) {
        b->finishOutputImage = indexed_finish_image<MultiBlock>;
        b->finishOutputStream = indexed_finish_stream<MultiBlock>;
        b->setOutputHeader = indexed_set_header<MultiBlock>;
        b->setOutputCount = multi_set_count;
    } else {
        b->finishOutputImage = no_command;
        b->finishOutputStream = no_command;
    }
    // Both shapes need at least one input. MIMO also needs its outputs now, while MVIMVO may start
    // without them.
    if (ni == 0 || inputs == nullptr || (!vector && (no == 0 || outputs == nullptr))) return no_structure(b, -1);
    blk->ins = static_cast<QEBaseStream*>(qeng_internal_calloc(ni, sizeof(QEBaseStream)));
    blk->inputLines = static_cast<void**>(qeng_internal_calloc(ni, sizeof(void*)));
    blk->inputCounts = static_cast<unsigned*>(qeng_internal_calloc(3 * std::size_t{ni}, sizeof(unsigned)));
    if (blk->ins == nullptr || blk->inputLines == nullptr || blk->inputCounts == nullptr) return no_structure(b, -1);
    blk->inputCount = ni;
    int r = setup_inputs(b, Streams{blk->ins, ni}, inputs);
    if (r != 1) return r;
    if (!vector) {
        blk->outs = static_cast<QEBaseStream*>(qeng_internal_calloc(no, sizeof(QEBaseStream)));
        blk->outputLines = static_cast<void**>(qeng_internal_calloc(no, sizeof(void*)));
        if (blk->outs == nullptr || blk->outputLines == nullptr) return no_structure(b, -1);
        blk->outputCount = no;
        // MIMO installs no setOutputHeader here through which a header could follow later, so a
        // null one is refused at setup.
        for (unsigned k = 0; k < no; ++k)
            if (outputs[k] == nullptr) return fail(st, msg::input_format, -1, "Error handling the output header");
        return setup_outputs(b, Streams{blk->outs, no}, outputs);
    }
    // With no outputs yet, the flag marks them as open until setOutputCount is called.
    if (no == 0) {
        st->flags |= QENG_STATE_OUTPUTS_OPEN;
        return 1;
    }
    r = multi_set_count(b, no);
    if (r != 1) return r;
    // A null header is skipped, as MVIMVO can receive it later through setOutputHeader. The first
    // header that fails ends the setup with its result.
    for (unsigned k = 0; outputs != nullptr && k < no; ++k)
        if (outputs[k] != nullptr && (r = indexed_set_header<MultiBlock>(b, k, outputs[k])) != 1) return r;
    return 1;
}

// ---- MWISO

int mwiso_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<MwisoBlock>(b);
    const Streams ins{blk->ins, blk->inputCount}, outs{&blk->out, 1};
    QEBaseStream& out = blk->out;
    // Setup ensures that lines_after is smaller than the window, so this cannot wrap.
    const unsigned w = blk->size, a = blk->after, before = w - a - 1;
    return run_two_sided(b, ins, outs, false, blk->phase, blk->lastImage, [&](Result& result) {
        bool failed = false;
        // A new image starts the released count again. Looking at the first input is enough,
        // because all inputs are released by the same number of lines.
        if (out.linesInImage == 0 && ins[0].linesInImage == 0) blk->released = 0;
        std::int64_t m = -1;
        bool ended = false;
        for (unsigned k = 0; k < ins.count; ++k) {
            const long c = gather_input(ins[k]);
            if (c < 0) failed = true;
            m = m < 0 ? c : std::min<std::int64_t>(m, c);
            ended = ended || ins[k].imageComplete || ins[k].streamEnded;
        }
        const long o = gather_output(out);
        if (failed || o < 0) return no_structure(b, 0) != 0;
        // r is the image line that linePointers[0] stands for, p the next output line, and k0 the
        // place of that line among the pointers. With r = 4 and p = 6 the current line is pointer
        // 2.
        const std::int64_t r = blk->released, p = out.linesInImage, k0 = p - r;
        // Until an input has ended, a line can be made only when the lines after it are there: 10
        // lines with a = 2 and k0 = 0 allow 8. Once one has ended, all m - k0 remaining lines can
        // be made, with nulls below the last.
        std::int64_t n = ended ? m - k0 : (k0 + a >= m ? 0 : m - a - k0);
        n = std::max<std::int64_t>(0, std::min<std::int64_t>(n, o));
        if (n > 0) {
            // c counts the slots, from index 1, that lie above the first image line and must be
            // null. For the first line of an image it equals before; once before lines have been
            // output it is 0.
            const std::int64_t c = std::max<std::int64_t>(0, r + before - p);
            std::int64_t next = 0;
            for (unsigned k = 0; k < ins.count; ++k) {
                unsigned char** win = blk->windowRefs[k];
                next = 0;
                // This fills the window as it stood one line earlier, since the loop below shifts
                // before each callback. Slot 0 is left alone because the first shift overwrites
                // it. All inputs share c and m, so next ends at the same value for each.
                for (unsigned e = 1; e < w; ++e)
                    win[e] = (static_cast<std::int64_t>(e) <= c || next >= m) ? nullptr : ins[k].linePointers[next++];
            }
            for (std::int64_t j = 0; j < n; ++j) {
                for (unsigned k = 0; k < ins.count; ++k) {
                    unsigned char** win = blk->windowRefs[k];
                    for (unsigned e = 1; e < w; ++e) win[e - 1] = win[e];
                    win[w - 1] = next < m ? ins[k].linePointers[next] : nullptr;
                }
                ++next;
                if (b->workCallback.mwiso != nullptr &&
                    !result.take(b->workCallback.mwiso(b, blk->windowRefs, out.linePointers[j])))
                    return false;
            }
        }
        const std::int64_t h = p + n - r;
        // h counts the gathered lines up to the last one output, and all but the newest before of
        // them can go. With r = 0, p = 0, n = 6 and before = 2, h is 6 and 4 lines are released,
        // so the next pass starts with r = 4 and p = 6.
        const std::int64_t t = std::max<std::int64_t>(0, h - before);
        for (unsigned k = 0; k < ins.count; ++k) {
            const std::int64_t count =
                is_ended(ins[k]) ? 0 : static_cast<std::int64_t>(ins[k].claimed - ins[k].consumed);
            // Held are the lines above the next one, plus up to a lines already claimed beyond h.
            // With h = 6, before = 2, a = 2 and count = 10 that is 2 + 2 = 4. An ended input has
            // count 0 and holds only the first part.
            const std::int64_t held = std::min<std::int64_t>(h, before) + std::max<std::int64_t>(0, std::min<std::int64_t>(a, count - h));
            advance_input(ins[k], static_cast<unsigned>(t), static_cast<unsigned>(held), blk->lastImage);
        }
        blk->released += static_cast<unsigned>(t);
        advance_output(out, static_cast<unsigned>(n), 0);
        // r + m is the number of image lines the inputs gave, p + n the number output. With r = 4,
        // m = 6, p = 6 and n = 4 both are 10, and the image is complete.
        if (ended && r + m == p + n) out.imageComplete = 1;
        if (out.imageComplete) blk->phase = phase_draining;
        return true;
    });
}

int mwiso_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<MwisoBlock>(b);
    // Setup can fail before the block exists, while this callback is already installed.
    if (blk == nullptr) return end_shape(b, Streams{}, Streams{}, false);
    // The single output lies inside the block, so only the inputs and the two window arrays are
    // passed on as separate allocations.
    return end_shape(b, Streams{blk->ins, blk->ins ? blk->inputCount : 0}, Streams{&blk->out, 1}, false,
                     {blk->ins, blk->windows, blk->windowRefs});
}

}  // namespace

extern "C" {

IMGFORGE_API int QEBase_MWISO(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                              QEngHeaderStruct* output, unsigned window_size, unsigned lines_after) {
    // The check must come before the guard, which already takes the address of the state inside
    // base.
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        QEngState* st = &base->state;
        st->processPoint = mwiso_process;
        st->endPoint = mwiso_end;
        auto* blk = make_block<MwisoBlock>(base);
        if (blk == nullptr) return no_block(base);
        blk->phase = phase_awaiting;
        base->inputStreamEnded = indexed_input_stream_ended<MwisoBlock>;
        base->inputImageEnded = indexed_input_image_ended<MwisoBlock>;
        base->finishOutputImage = no_command;
        base->finishOutputStream = no_command;
        if (input_count == 0 || inputs == nullptr) return no_structure(base, -1);
        blk->ins = static_cast<QEBaseStream*>(qeng_internal_calloc(input_count, sizeof(QEBaseStream)));
        if (blk->ins == nullptr) return no_structure(base, -1);
        blk->inputCount = input_count;
        int r = setup_inputs(base, Streams{blk->ins, input_count}, inputs);
        if (r != 1) return r;
        if (output == nullptr) return fail(st, msg::input_format, -1, "Error handling the output header");
        QEngHeaderStruct* oh[1] = {output};
        r = setup_outputs(base, Streams{&blk->out, 1}, oh);
        if (r != 1) return r;
        // The window needs room for the current line besides the lines after it. Size 3 allows
        // after 0 to 2; with 2 the current line is the first entry.
        if (window_size == 0 || lines_after >= window_size)
            return fail(st, msg::allocation, -1, "Error allocating ring buffer holder");
        blk->windows = static_cast<unsigned char**>(
            qeng_internal_calloc(std::size_t{window_size} * input_count, sizeof(unsigned char*)));
        blk->windowRefs = static_cast<unsigned char***>(qeng_internal_calloc(input_count, sizeof(void*)));
        if (blk->windows == nullptr || blk->windowRefs == nullptr)
            return fail(st, msg::allocation, -1, "Error allocating ring buffer holder");
        // Cuts the one allocation into rows: with size 5, input 2 starts at entry 10.
        for (unsigned k = 0; k < input_count; ++k) blk->windowRefs[k] = blk->windows + std::size_t{k} * window_size;
        blk->size = window_size;
        blk->after = lines_after;
        return 1;
    });
}

IMGFORGE_API int QEBase_SVI(QEBase* base, QEngHeaderStruct* input) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] { return setup_one_input(base, input, svi_process); });
}

IMGFORGE_API int QEBase_SVO(QEBase* base, QEngHeaderStruct* output) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] { return setup_one_output(base, output, svo_process); });
}

IMGFORGE_API int QEBase_SVISVO(QEBase* base, QEngHeaderStruct* input, QEngHeaderStruct* output,
                               int in_place) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state,
                        [&] { return setup_pair(base, input, output, in_place, svisvo_process); });
}

IMGFORGE_API int QEBase_MIMO(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                             QEngHeaderStruct** outputs, unsigned output_count) {
    if (base == nullptr) return 0;
    // The false selects the line-by-line form, which works on the same number of lines in every
    // stream per pass.
    return engine_guard(&base->state,
                        [&] { return multi_setup(base, inputs, input_count, outputs, output_count, false); });
}

IMGFORGE_API int QEBase_MVIMVO(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                               QEngHeaderStruct** outputs, unsigned output_count) {
    if (base == nullptr) return 0;
    // The true selects the vector form, where each stream has its own counts and output_count may
    // be 0.
    return engine_guard(&base->state,
                        [&] { return multi_setup(base, inputs, input_count, outputs, output_count, true); });
}

}  // extern "C"
