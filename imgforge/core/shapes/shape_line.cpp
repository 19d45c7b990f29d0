// The single-stream line shapes and pass-through (qeng_shape.h): SI, SO, SISO, WINDOW, NOP
// and NOPWH, each a process model over the common steps of core/shape_base.h.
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

struct SiBlock {
    QEBaseStream in;
};
struct SoBlock {
    QEBaseStream out;
};
// State of the sliding-window shape. The lines themselves stay in the input's gathered memory; the
// block only adds an array of pointers to them and the two numbers that describe the window's
// layout.
struct WindowBlock {
    QEBaseStream in;
    QEBaseStream out;
    int phase;
    int lastImage;
    // Holds size entries, top line first. An entry is null where the window reaches past the top
    // or bottom of the image, so a callback must test entries before reading them.
    unsigned char** window;
    // Lines below the current one; the lines above it number size - after - 1. With size 5 and
    // after 1, entries 0 to 2 lie above, entry 3 is the current line and entry 4 lies below.
    unsigned after;
    unsigned size;
    int idle;  // run_two_sided's idle flag
};
struct NopBlock {
    // Set only once both stream arrays exist, and used by nop_process and nop_end as the length of
    // ins and outs.
    unsigned count;
    int headersOwned;
    QEBaseStream* ins;
    QEBaseStream* outs;
};

// Shared exit for a hook or callback that stops the run. It leaves without calling finish_call, so
// the claims of that call are not finished here.
int process_failed() { return 0; }

// Only raises a flag that so_process acts on. Called from within the line callback, the line in
// hand is still counted and the image is closed in the same pass. Output numbers other than 0, or
// a base without a block, are refused with 0.
int so_finish_image(QEBase* b, unsigned output) {
    if (output != 0 || b->shapeData == nullptr) return 0;
    block_of<SoBlock>(b)->out.imageComplete = 1;
    return 1;
}
int so_finish_stream(QEBase* b, unsigned output) {
    if (output != 0 || b->shapeData == nullptr) return 0;
    // Ending the stream also ends the image, because so_process writes the claim's end marks only
    // in its image-complete branch.
    block_of<SoBlock>(b)->out.imageComplete = 1;
    block_of<SoBlock>(b)->out.streamEnded = 1;
    return 1;
}

// ---- SI

int si_process(QEngState* st) {
    QEBase* b = base_of(st);
    QEBaseStream& in = block_of<SiBlock>(b)->in;
    if (const QueueStep c = claim_input(b, in); c != QueueStep::done)
        return queue_failed(b, c, "Could not perform claim on input queue.");
    Result result;
    void* ref = nullptr;
    QEngLQueueSafeTail(in.claims, &ref);
    // A stream with no line size is treated as lines of one byte, so the data offset still moves
    // with each consumed line.
    const std::uint32_t unit = in.bytesPerLine != 0 ? in.bytesPerLine : 1;
    while (ref != nullptr && in.status != QEBASE_STATUS_STREAM_ENDED) {
        auto& c = *static_cast<QEBaseClaim*>(ref);
        if (c.consumed < c.lines) {
            // Begin and end hooks both depend on linesInImage: begin runs before the first line,
            // and end only if at least one line was seen. An image without lines triggers neither,
            // yet still counts in imagesDone.
            if (in.linesInImage == 0 && b->beginImageHook != nullptr && !result.take(b->beginImageHook(b)))
                return process_failed();
            if (b->workCallback.si != nullptr &&
                !result.take(b->workCallback.si(b, c.chunk->data + std::size_t{c.consumed} * unit)))
                return process_failed();
            ++in.linesInImage;
            ++c.consumed;
            ++in.consumed;
            continue;
        }
        if (c.endOfImage) in.imageComplete = 1;
        if (c.last) in.imageComplete = in.streamEnded = 1;
        // The marks move from the claim to the stream and are cleared, so a claim visited again
        // cannot end the same image twice.
        c.endOfImage = c.last = 0;
        if (in.imageComplete || in.streamEnded) {
            ++in.imagesDone;
            if (in.linesInImage != 0 && b->endImageHook != nullptr &&
                !result.take(b->endImageHook(b, in.streamEnded)))
                return process_failed();
            // Set after the end hook has run. It also stops the loop, so claims queued behind the
            // last one are not read.
            if (in.streamEnded) in.status = QEBASE_STATUS_STREAM_ENDED;
            in.imageComplete = 0;
            in.linesInImage = 0;
        }
        QEngLQueueSafeNext(&ref);
    }
    // Runs even when no line was handled; its failure overrides whatever value the hooks and
    // callbacks left in result.
    if (!finish_call(b, Streams{&in, 1}, Streams{})) return 0;
    return result.value;
}

// ---- SO

int so_process(QEngState* st) {
    QEBase* b = base_of(st);
    QEBaseStream& out = block_of<SoBlock>(b)->out;
    if (const QueueStep c = claim_output(b, out, nullptr); c != QueueStep::done)
        return queue_failed(b, c, "Could not perform claim on output queue.");
    Result result;
    const std::uint32_t unit = out.bytesPerLine != 0 ? out.bytesPerLine : 1;
    void* ref = nullptr;
    QEngLQueueSafeTail(out.claims, &ref);
    // Each pass writes at most one line and then, if the image is complete, closes it on the same
    // claim. A finish request raised before the pass skips the callback and goes straight to
    // closing.
    while (ref != nullptr && !out.streamEnded && out.status != QEBASE_STATUS_STREAM_ENDED) {
        auto& c = *static_cast<QEBaseClaim*>(ref);
        if (!out.imageComplete && c.consumed < c.lines) {
            if (out.linesInImage == 0 && b->beginImageHook != nullptr && !result.take(b->beginImageHook(b)))
                return process_failed();
            if (b->workCallback.so != nullptr &&
                !result.take(b->workCallback.so(b, c.chunk->data + std::size_t{c.consumed} * unit)))
                return process_failed();
            ++out.linesInImage;
            ++c.consumed;
            ++out.consumed;
            // A linesPerImage of 0 means the length is open, and the image then ends only through
            // so_finish_image or so_finish_stream.
            if (out.linesPerImage != 0 && out.linesInImage == out.linesPerImage) out.imageComplete = 1;
        }
        if (out.imageComplete) {
            ++out.imagesDone;
            // Decided before the end hook, which receives streamEnded as an argument. With
            // imagesPerStream 3, the third completed image ends the stream.
            if (out.imagesDone >= out.imagesPerStream) out.streamEnded = 1;
            if (out.linesInImage != 0 && b->endImageHook != nullptr &&
                !result.take(b->endImageHook(b, out.streamEnded)))
                return process_failed();
            // The image ends on this claim even if lines remain in it, and the next image starts
            // in the next claim. If an image ends after 5 lines of an 8-line claim, the other 3
            // stay unused and consumed stays at 5.
            c.endOfImage = 1;
            out.imageComplete = 0;
            out.linesInImage = 0;
            if (out.streamEnded) {
                c.last = 1;
                break;
            }
            QEngLQueueSafeNext(&ref);
        } else if (c.consumed >= c.lines) {
            // A full claim in the middle of an image: move on without an end mark, leaving
            // linesInImage to run on across claims.
            QEngLQueueSafeNext(&ref);
        }
    }
    if (!finish_call(b, Streams{}, Streams{&out, 1})) return 0;
    return result.value;
}

// ---- SISO

int siso_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<PairBlock>(b);
    QEBaseStream& in = blk->in;
    QEBaseStream& out = blk->out;
    // run_pair drives this step; the lambda handles one batch and returns false to stop. The idle
    // flag goes in by pointer so that the result of each batch is visible to the driver.
    return run_pair(b, *blk, blk->inPlace != 0, [&](Result& result) {
        const long i = gather_input(in);
        const long o = gather_output(out);
        if (i < 0 || o < 0) return no_structure(b, 0) != 0;
        // Input and output advance in step, so the shorter side limits the batch: 5 input lines
        // and room for 3 give n = 3, and 2 input lines wait for a later batch.
        const auto n = static_cast<unsigned>(std::min(i, o));
        for (unsigned j = 0; j < n; ++j)
            if (b->workCallback.siso != nullptr &&
                !result.take(b->workCallback.siso(b, in.linePointers[j], out.linePointers[j])))
                return false;
        // With an open output length, the input's end decides the output's. It must wait until
        // every gathered input line is used, or the output image would be cut short while lines
        // are still pending.
        if ((in.imageComplete || in.streamEnded) && n == static_cast<unsigned>(i) && out.linesPerImage == 0)
            out.imageComplete = 1;
        // True when the input ran out, false when output room was the limit. Taken before the
        // advances, which change the stream state.
        blk->idle = n == static_cast<unsigned>(i);
        advance_input(in, n, 0, blk->lastImage);
        advance_output(out, n, 0);
        return true;
    }, true, &blk->idle);
}

// ---- WINDOW

int window_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<WindowBlock>(b);
    QEBaseStream& in = blk->in;
    QEBaseStream& out = blk->out;
    // The unsigned subtraction cannot wrap, because QEBase_WINDOW rejects lines_after >=
    // window_size.
    const unsigned w = blk->size, a = blk->after, before = w - a - 1;
    return run_pair(b, *blk, false, [&](Result& result) {
        const long gi = gather_input(in);
        const long go = gather_output(out);
        if (gi < 0 || go < 0) return no_structure(b, 0) != 0;
        const auto i = static_cast<std::int64_t>(gi);
        // r counts input lines released in this image, p output lines written. Input lines kept as
        // context make p run ahead of r, so k is the index, among the gathered lines, of the input
        // line matching the next output line.
        const std::int64_t r = in.linesInImage, p = out.linesInImage, k = p - r;
        const bool ended = in.imageComplete || in.streamEnded;
        // Before the image ends, a line can be written only once its a following lines are
        // present; at the end the rest are written with nulls below. With 10 lines gathered, a = 2
        // and k = 0, want is 8, or 10 if the image has ended.
        const std::int64_t want = ended ? i - k : (k + a >= i ? 0 : i - a - k);
        const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(want, go));
        // False only if output room held the batch back; then more can be written from the same
        // input.
        blk->idle = want <= n;
        unsigned char** win = blk->window;
        if (n > 0) {
            // Entries past the image's top are none; the rest take the gathered lines, so
            // that moving up once puts the output line's own input line at entry B.
            const std::int64_t c = std::max<std::int64_t>(0, r + before - p);
            std::int64_t next = 0;
            for (unsigned e = 1; e < w; ++e) {
                if (static_cast<std::int64_t>(e) <= c || next >= i)
                    win[e] = nullptr;
                else
                    win[e] = in.linePointers[next++];
            }
            for (std::int64_t j = 0; j < n; ++j) {
                for (unsigned m = 1; m < w; ++m) win[m - 1] = win[m];
                // Past the last gathered line the bottom entry becomes null. That happens only at
                // the end of an image, since want otherwise keeps a lines in reserve.
                win[w - 1] = next < i ? in.linePointers[next++] : nullptr;
                if (b->workCallback.window != nullptr &&
                    !result.take(b->workCallback.window(b, win, out.linePointers[j])))
                    return false;
            }
        }
        // h is the gathered index just past the last line written. All but the before lines ahead
        // of it can be released; the context above and below stays held. With 10 gathered, 8
        // written, before = 2 and a = 2: h = 8, t = 6 and held = 2 + 2 = 4.
        const std::int64_t h = p + n - r;
        const std::int64_t t = std::max<std::int64_t>(0, h - before);
        const std::int64_t held = std::min<std::int64_t>(h, before) + std::min<std::int64_t>(a, i - h);
        advance_input(in, static_cast<unsigned>(t), static_cast<unsigned>(std::max<std::int64_t>(0, held)),
                      blk->lastImage);
        // The released lines were counted into linesInImage by the advance; r stays "lines
        // released in this image".
        advance_output(out, static_cast<unsigned>(n), 0);
        // Requires that each gathered line has its output line; if output room ran short, the
        // image stays open for the next batch.
        if (ended && i - h == 0) out.imageComplete = 1;
        return true;
    }, true, &blk->idle);
}

int window_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<WindowBlock>(b);
    if (blk == nullptr) return end_shape(b, Streams{}, Streams{}, false);
    // The pointer array is the block's own allocation, so it is passed along with the streams. The
    // lines it points at belong to the streams.
    return end_shape(b, Streams{&blk->in, 1}, Streams{&blk->out, 1}, false, {blk->window});
}

// ---- NOP and NOPWH

int nop_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<NopBlock>(b);
    for (unsigned s = 0; s < blk->count; ++s) {
        QEBaseStream& in = blk->ins[s];
        QEBaseStream& out = blk->outs[s];
        if (!claim_all(b, Streams{&in, 1}, Streams{&out, 1}, true)) return 0;
        const std::uint32_t in_unit = in.bytesPerLine != 0 ? in.bytesPerLine : 1;
        const std::uint32_t out_unit = out.bytesPerLine != 0 ? out.bytesPerLine : 1;
        void* qref = nullptr;
        void* rref = nullptr;
        QEngLQueueSafeTail(in.claims, &qref);
        QEngLQueueSafeTail(out.claims, &rref);
        while (qref != nullptr && rref != nullptr && in.status != QEBASE_STATUS_STREAM_ENDED) {
            auto& q = *static_cast<QEBaseClaim*>(qref);
            auto& r = *static_cast<QEBaseClaim*>(rref);
            if (q.consumed < q.lines && r.consumed < r.lines) {
                // Claims of both sides may differ in size, so each pass moves the largest run that
                // fits both. With 10 lines left on the input and 4 on the output, 4 are copied,
                // the output steps on, and 6 remain.
                const std::uint32_t m = std::min(q.lines - q.consumed, r.lines - r.consumed);
                const unsigned char* from = q.chunk->data + std::size_t{q.consumed} * in_unit;
                // The two pointers are equal when input and output share memory; the copy is then
                // skipped and only the counters move.
                unsigned char* to = r.chunk->data + std::size_t{r.consumed} * out_unit;
                // Units of both streams match in a pass-through; copy what fits both.
                if (from != to) std::copy(from, from + std::size_t{m} * std::min(in_unit, out_unit), to);
                in.linesInImage += m;
                out.linesInImage += m;
                q.consumed += m;
                r.consumed += m;
                in.consumed += m;
                out.consumed += m;
                continue;
            }
            // The input claim is examined before a full output claim is left. If both run out
            // together at an image end, the mark then lands on the output claim holding the
            // image's last line, not on the one after it.
            if (q.consumed >= q.lines) {
                if (q.endOfImage) in.imageComplete = 1;
                if (q.last) in.streamEnded = 1;
                q.endOfImage = q.last = 0;
                QEngLQueueSafeNext(&qref);
            }
            if (in.imageComplete || in.streamEnded) {
                ++in.imagesDone;
                r.endOfImage = 1;
                in.imageComplete = 0;
                in.linesInImage = out.linesInImage = 0;
                if (in.streamEnded) {
                    r.last = 1;
                    in.status = QEBASE_STATUS_STREAM_ENDED;
                } else {
                    // Closes the output claim early, so the next image starts in a new one. After
                    // the last image there is no step, as the status set above ends the loop.
                    QEngLQueueSafeNext(&rref);
                }
                continue;
            }
            if (r.consumed >= r.lines) QEngLQueueSafeNext(&rref);
        }
        if (!finish_call(b, Streams{&in, 1}, Streams{&out, 1})) return 0;
    }
    return 1;
}

int nop_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<NopBlock>(b);
    if (blk == nullptr) return end_shape(b, Streams{}, Streams{}, false);
    // Setup may have stopped before the arrays were allocated, so a null array is passed as an
    // empty list of streams.
    return end_shape(b, Streams{blk->ins, blk->ins ? blk->count : 0},
                     Streams{blk->outs, blk->outs ? blk->count : 0}, blk->headersOwned != 0,
                     {blk->ins, blk->outs});
}

int nop_setup(QEBase* b, QEngHeaderStruct** inputs, QEngHeaderStruct** outputs, unsigned count,
              bool own) {
    QEngState* st = &b->state;
    // Both methods are installed before anything is allocated, so a setup that fails halfway
    // already has the end method that matches its block. nop_end accepts a missing block for the
    // same reason.
    st->processPoint = nop_process;
    st->endPoint = nop_end;
    auto* blk = make_block<NopBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->headersOwned = own;
    if (count == 0 || inputs == nullptr)
        return fail(st, msg::allocation, -1, "Error allocating private structure");
    blk->ins = static_cast<QEBaseStream*>(qeng_internal_calloc(count, sizeof(QEBaseStream)));
    blk->outs = static_cast<QEBaseStream*>(qeng_internal_calloc(count, sizeof(QEBaseStream)));
    if (blk->ins == nullptr || blk->outs == nullptr)
        return fail(st, msg::allocation, -1, "Error allocating private structure");
    // Stored only after both allocations succeeded, so count never promises streams that do not
    // exist.
    blk->count = count;
    int r = setup_inputs(b, Streams{blk->ins, count}, inputs);
    if (r != 1) return r;
    // Output headers: copies the shape owns (NOP), or the operation's (NOPWH).
    engine_ptr<QEngHeaderStruct*> made;
    QEngHeaderStruct** outs = outputs;
    if (own) {
        made.reset(static_cast<QEngHeaderStruct**>(qeng_internal_calloc(count + 1, sizeof(void*))));
        if (!made) return fail(st, msg::allocation, -1, "Error allocating output headers");
        for (unsigned i = 0; i < count; ++i) {
            QEngHeaderStruct* h = inputs[i];
            made.get()[i] = (h != nullptr && h->copy != nullptr) ? h->copy(h) : nullptr;
            if (made.get()[i] == nullptr) {
                // Frees just the copies already made: if input 2 cannot be copied, copies 0 and 1
                // are released.
                for (unsigned j = 0; j < i; ++j) made.get()[j]->free(made.get()[j]);
                return fail(st, msg::input_format, -1, "Error handling the output header");
            }
        }
        outs = made.get();
    } else if (outs == nullptr) {
        return fail(st, msg::input_format, -1, "Error handling the output header");
    }
    // Needed for NOPWH, where the array comes from the caller and may contain null entries. Copies
    // made here have already been checked.
    for (unsigned i = 0; i < count; ++i)
        if (outs[i] == nullptr) return fail(st, msg::input_format, -1, "Error handling the output header");
    r = setup_outputs(b, Streams{blk->outs, count}, outs);
    // No list was created, so no copy has an owner yet and all are freed here. This cleanup must
    // come before the return on r, or a failed setup would leak them.
    if (own && st->outHeaders == nullptr) {
        for (unsigned i = 0; i < count; ++i) outs[i]->free(outs[i]);
    } else if (own) {
        // Copies not yet entered in the list (a failed geometry) are freed here; the rest
        // go with the list at the end.
        for (unsigned i = 0; i < count; ++i)
            if (st->outHeaders[i] != outs[i]) outs[i]->free(outs[i]);
    }
    if (r != 1) return r;
    st->flags |= QENG_STATE_SHARES_INPUT;
    // Done last, since outFlags is indexed per output and is used only after setup_outputs has
    // succeeded.
    for (unsigned i = 0; i < count; ++i) st->outFlags[i] |= QENG_OUTPUT_IN_PLACE;
    return 1;
}

// The setup SISO and WINDOW share: block T (in, out, phase), their methods, and both
// streams with the same number of lines per image.
template <class T>
int line_pair_setup(QEBase* b, QEngHeaderStruct* input, QEngHeaderStruct* output,
                    QEngStateCallback process, QEngStateCallback end) {
    b->state.processPoint = process;
    b->state.endPoint = end;
    auto* blk = make_block<T>(b);
    if (blk == nullptr) return no_block(b);
    // T must offer this field besides in and out; both PairBlock and WindowBlock do.
    blk->phase = phase_awaiting;
    b->inputStreamEnded = first_input_stream_ended;
    b->inputImageEnded = first_input_image_ended;
    // Output images of these shapes end with the input's, so the operation gets no command of its
    // own to end an image or stream.
    b->finishOutputImage = no_command;
    b->finishOutputStream = no_command;
    QEngHeaderStruct* ih[1] = {input};
    QEngHeaderStruct* oh[1] = {output};
    int r = setup_inputs(b, Streams{&blk->in, 1}, ih);
    if (r != 1) return r;
    if (output == nullptr) return fail(&b->state, msg::input_format, -1, "Error handling the output header");
    r = setup_outputs(b, Streams{&blk->out, 1}, oh);
    if (r != 1) return r;
    // Compared only after both stream setups have succeeded. Two open lengths, 0 and 0, count as
    // equal and pass.
    if (blk->in.linesPerImage != blk->out.linesPerImage)
        return fail(&b->state, msg::input_format, -1,
                    "Input and output headers must have the same number of lines");
    return 1;
}

}  // namespace

extern "C" {

IMGFORGE_API int QEBase_SI(QEBase* base, QEngHeaderStruct* input) {
    // Tested outside engine_guard, because the guard itself is given the address of the state
    // inside base.
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        base->state.processPoint = si_process;
        base->state.endPoint = one_input_end;
        auto* blk = make_block<SiBlock>(base);
        if (blk == nullptr) return no_block(base);
        base->inputStreamEnded = first_input_stream_ended;
        base->inputImageEnded = first_input_image_ended;
        QEngHeaderStruct* ih[1] = {input};
        return setup_inputs(base, Streams{&blk->in, 1}, ih);
    });
}

IMGFORGE_API int QEBase_SO(QEBase* base, QEngHeaderStruct* output) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        base->state.processPoint = so_process;
        base->state.endPoint = one_output_end;
        auto* blk = make_block<SoBlock>(base);
        if (blk == nullptr) return no_block(base);
        base->finishOutputImage = so_finish_image;
        base->finishOutputStream = so_finish_stream;
        // The null test stands before setup_outputs, so a missing header gets this message; the
        // methods and block set above remain for the end method.
        if (output == nullptr) return fail(&base->state, msg::input_format, -1, "Error handling the output header");
        QEngHeaderStruct* oh[1] = {output};
        return setup_outputs(base, Streams{&blk->out, 1}, oh);
    });
}

IMGFORGE_API int QEBase_SISO(QEBase* base, QEngHeaderStruct* input, QEngHeaderStruct* output,
                             int in_place) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        const int r = line_pair_setup<PairBlock>(base, input, output, siso_process, pair_end);
        if (r != 1) return r;
        // Applied only after a successful setup, when the block is known to exist. siso_process
        // later reads the flag and passes it to run_pair.
        if (in_place) set_in_place(base, block_of<PairBlock>(base)->inPlace);
        return 1;
    });
}

IMGFORGE_API int QEBase_WINDOW(QEBase* base, QEngHeaderStruct* input, QEngHeaderStruct* output,
                               unsigned window_size, unsigned lines_after) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        const int r = line_pair_setup<WindowBlock>(base, input, output, window_process, window_end);
        if (r != 1) return r;
        auto* blk = block_of<WindowBlock>(base);
        // lines_after must leave room for the current line; otherwise B would be negative.
        if (window_size == 0 || lines_after >= window_size)
            return fail(&base->state, msg::allocation, -1, "Error allocating ring buffer holder");
        blk->window = static_cast<unsigned char**>(qeng_internal_calloc(window_size, sizeof(unsigned char*)));
        if (blk->window == nullptr)
            return fail(&base->state, msg::allocation, -1, "Error allocating ring buffer holder");
        // window_process derives its whole layout from these two values, so they are stored once
        // the array has that many entries.
        blk->size = window_size;
        blk->after = lines_after;
        return 1;
    });
}

IMGFORGE_API int QEBase_NOP(QEBase* base, QEngHeaderStruct** inputs, unsigned count) {
    if (base == nullptr) return 0;
    // The null outputs are allowed here because own is true: nop_setup makes the output headers by
    // copying the inputs.
    return engine_guard(&base->state, [&] { return nop_setup(base, inputs, nullptr, count, true); });
}

IMGFORGE_API int QEBase_NOPWH(QEBase* base, QEngHeaderStruct** inputs, QEngHeaderStruct** outputs,
                              unsigned count) {
    if (base == nullptr) return 0;
    // With own false the caller's headers are used directly and nop_setup frees none of them, even
    // on failure.
    return engine_guard(&base->state, [&] { return nop_setup(base, inputs, outputs, count, false); });
}

}  // extern "C"
