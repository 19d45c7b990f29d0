// The chunk shapes SCI, SCO, SCISCO, MCIMCO and MCSIMCSO, and the frame shape SFBCT
// (qeng_shape.h), over the common steps of core/shape_base.h. Chunk shapes hand the
// operation one QEBaseChunkView per claim and take back how far each was used or filled.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "core/shapes/shape_base.h"
#include "core/shapes/shape_onesided.h"
#include "qeng_messages.h"
#include "qeng_state.h"

using namespace imgforge;
using namespace imgforge::shape;

namespace {

// Marks a block as belonging to MCSIMCSO. MCIMCO uses the same block type but leaves the tag at
// zero, which is how mcsimcso_of tells the two apart.
constexpr std::uint32_t mcsimcso_tag = 0x4D435349;  // "MCSI"

// The tag must stay the first member, because mcsimcso_of reads it before it knows which shape the
// block belongs to. The view tables hold one pointer per stream into that stream's own views
// array, so the tables own no views themselves.
struct ManyBlock {  // MCIMCO, MCSIMCSO
    std::uint32_t tag;
    unsigned inputCount;
    unsigned outputCount;
    QEBaseStream* ins;
    // Null until the output count is known, and many_set_count takes that as the sign that a count
    // may still be set.
    QEBaseStream* outs;
    QEBaseChunkView** inputViews;
    QEBaseChunkView** outputViews;
    unsigned* inputCounts;
    unsigned* outputCounts;
    int lastImage;
    int phase;
};

// Capacity doubles, so adding views one at a time to an empty array goes through 1, 2, 4 and 8
// entries. The stream's pointer is replaced only after the reallocation succeeded; on failure the
// stream keeps its old array and capacity.
bool grow_views(QEBaseStream& s, std::uint32_t needed) {
    if (needed <= s.viewsCapacity) return true;
    const std::uint32_t cap = std::max(needed, s.viewsCapacity * 2);
    auto* grown = static_cast<QEBaseChunkView*>(qeng_internal_realloc(s.views, std::size_t{cap} * sizeof(QEBaseChunkView)));
    if (grown == nullptr) return false;
    s.views = grown;
    s.viewsCapacity = cap;
    return true;
}

// The consumed count is the claim's running total, not a fresh zero: a claim of 10 lines with 4
// used shows 4, and the callback raises it from there. The two marks are left at zero; for input
// the callback learns of an ending through the stream's flags.
QEBaseChunkView view_of(const QEBaseClaim& c) {
    return QEBaseChunkView{c.chunk->data, c.lines, c.consumed, c.held, 0, 0};
}

// Views of the input's claims up to the end of its image; -1 when memory runs out.
long input_views(QEBaseStream& s) {
    // Both flags are worked out afresh on each pass, so they describe exactly the claims the
    // callback is about to see. The input-ended methods read these same flags when the callback
    // asks.
    s.imageComplete = 0;
    s.streamEnded = 0;
    // An image that has already ended gives no views but still reports its end, so the callback
    // can run with a count of zero and finish its output.
    if (is_ended(s)) {
        s.imageComplete = 1;
        s.streamEnded = s.status == QEBASE_STATUS_STREAM_ENDED;
        return 0;
    }
    std::uint32_t n = 0;
    for (QEBaseClaim* c = oldest_claim(s); c != nullptr; c = next_claim(c)) {
        if (!grow_views(s, n + 1)) return -1;
        s.views[n++] = view_of(*c);
        // The marked claim is still included, but the ones behind it belong to the next image.
        // With claims of 4, 3 (end of image) and 5 lines, two views are made and the 5 lines wait.
        if (c->endOfImage) { s.imageComplete = 1; break; }
        if (c->last) { s.streamEnded = 1; break; }
    }
    return n;
}

// A finished image or stream offers no room, so the callback gets a count of zero. Otherwise the
// views start at first_open_claim, and write_back has to start at the same claim for view k to
// match claim k.
long output_views(QEBaseStream& s) {
    if (s.imageComplete || s.streamEnded) return 0;
    std::uint32_t n = 0;
    for (QEBaseClaim* c = first_open_claim(s); c != nullptr; c = next_claim(c)) {
        if (!grow_views(s, n + 1)) return -1;
        s.views[n++] = view_of(*c);
    }
    return n;
}

// How write_back treats claim marks. The value none stands for output. Take input claims of 4 and
// 2 lines with a mark on the second, where the callback used only the second: all_before leaves
// the mark waiting because 4 lines are unused, while own acts on it.
enum class Marks { none, all_before, own };

// Takes the callback's consumed and held counts back into the claims. Input marks are
// acted on when every claim up to them is used (all_before) or the claim itself is (own).
void write_back(QEBaseStream& s, unsigned count, Marks marks, int& last_image) {
    std::uint64_t unused = 0;
    std::uint32_t held_sum = 0;
    // Output views start at the first open claim (output_views).
    QEBaseClaim* c = marks == Marks::none ? first_open_claim(s) : oldest_claim(s);
    // Only the claims that were shown are walked, in the order of the views. Claims queued behind
    // an image's end have no view and stay untouched.
    for (unsigned k = 0; k < count && c != nullptr; ++k, c = next_claim(c)) {
        QEBaseChunkView& v = s.views[k];
        // The callback's counts stay inside the claim and never run backwards.
        const std::uint32_t used = std::min(std::max(v.consumed, c->consumed), c->lines);
        // The stream totals grow by the difference to the claim's old count, so this has to come
        // before the claim takes the new one. For a claim of 10 lines with 4 used, a view saying 7
        // adds 3, one saying 2 adds nothing, and one saying 15 adds 6.
        s.consumed += used - c->consumed;
        s.linesInImage += used - c->consumed;
        c->consumed = used;
        // Held lines can only be lines not yet used: with 7 of 10 used, a callback asking to hold
        // 5 gets 3.
        c->held = std::min(v.held, c->lines - used);
        held_sum += c->held;
        unused += c->lines - c->consumed;
        if (marks == Marks::none) continue;
        const bool act = marks == Marks::all_before ? unused == 0 : c->consumed == c->lines;
        if (act) act_on_marks(s, *c, last_image);
    }
    // The hold is replaced by this pass's sum, not added to, so a hold the callback does not
    // repeat is dropped.
    s.held = held_sum;
    // Only sets the flag, so an image ended early through a finish command stays ended. A line
    // count of zero means no fixed height, and then the lines written cannot end the image.
    if (marks == Marks::none && s.linesPerImage != 0 && s.linesInImage >= s.linesPerImage) s.imageComplete = 1;
}

// ---- methods

int always_ended(QEBase* b, unsigned input, int* ended) {
    if (input != 0 || ended == nullptr || b->shapeData == nullptr) return 0;
    *ended = 1;
    return 1;
}

// Both images need a fixed height here, since the frame buffer's size is computed from it. The
// check runs after the common method has stored the header, because only then is the stream's
// geometry filled in.
int sfbct_set_header(QEBase* b, unsigned output, QEngHeaderStruct* h) {
    const int r = single_set_header<PairBlock, &PairBlock::out>(b, output, h);
    if (r == 1 && block_of<PairBlock>(b)->out.linesPerImage == 0)
        return fail(&b->state, msg::input_format, -1, "Output header must have a fixed number of lines.");
    return r;
}

// The count can be set once: from setup when it is known, or later through the setOutputCount
// method. An existing array refuses a second call, as its streams may already hold claims.
int many_set_count(QEBase* b, unsigned count) {
    auto* blk = block_of<ManyBlock>(b);
    if (blk == nullptr || blk->outs != nullptr) return 0;
    return engine_guard(&b->state, [&] {
        // The extra element keeps the request above zero bytes for a count of 0, so a successful
        // allocation still marks the count as set.
        blk->outs = static_cast<QEBaseStream*>(qeng_internal_calloc(count + 1, sizeof(QEBaseStream)));
        blk->outputViews = static_cast<QEBaseChunkView**>(qeng_internal_calloc(count + 1, sizeof(void*)));
        blk->outputCounts = static_cast<unsigned*>(qeng_internal_calloc(count + 1, sizeof(unsigned)));
        if (blk->outs == nullptr || blk->outputViews == nullptr || blk->outputCounts == nullptr)
            return no_structure(b, -1);
        // Stored only once all three arrays exist, so after a failed allocation no code walks
        // streams that are not there.
        blk->outputCount = count;
        const int r = setup_outputs(b, Streams{blk->outs, count}, nullptr);
        if (r != 1) return r;
        // Outputs stop being open only after their streams are set up; a failure above leaves the
        // flag as it was.
        b->state.flags &= ~QENG_STATE_OUTPUTS_OPEN;
        return 1;
    });
}

// ---- SCI

int sci_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<OneSidedBlock>(b);
    QEBaseStream& in = blk->stream;
    return run_input_side(b, *blk, [&](Result& result) {
        const long n = input_views(in);
        // The comparison turns the failure result 0 into false, which is how phase 2 stops the
        // call.
        if (n < 0) return no_structure(b, 0) != 0;
        if (b->workCallback.sci != nullptr &&
            !result.take(b->workCallback.sci(b, in.views, static_cast<unsigned>(n))))
            return false;
        // Without a callback the views come back unchanged, so nothing is consumed and the input
        // stays queued.
        write_back(in, static_cast<unsigned>(n), Marks::all_before, blk->lastImage);
        return true;
    });
}

// ---- SCO

int sco_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<OneSidedBlock>(b);
    QEBaseStream& out = blk->stream;
    // A chunk stream has no image count of its own: it ends through finishOutputStream.
    return run_output_side(b, *blk, false, [&](Result& result) {
        const long n = output_views(out);
        if (n < 0) return no_structure(b, 0) != 0;
        if (b->workCallback.sco != nullptr &&
            !result.take(b->workCallback.sco(b, out.views, static_cast<unsigned>(n))))
            return false;
        // The lines filled are the views' consumed counts, so the callback reports written output
        // in the same field it uses for input.
        write_back(out, static_cast<unsigned>(n), Marks::none, blk->lastImage);
        return true;
    });
}

// ---- SCISCO

int scisco_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<PairBlock>(b);
    QEBaseStream& in = blk->in;
    QEBaseStream& out = blk->out;
    return run_pair(b, *blk, blk->inPlace != 0, [&](Result& result) {
        // Both sides' views are built before the callback, and both are written back only after it
        // agreed to go on. A result of 0 therefore leaves the claims' counts as they were.
        const long ni = input_views(in);
        const long no = output_views(out);
        if (ni < 0 || no < 0) return no_structure(b, 0) != 0;
        if (b->workCallback.scisco != nullptr &&
            !result.take(b->workCallback.scisco(b, in.views, static_cast<unsigned>(ni), out.views,
                                                static_cast<unsigned>(no))))
            return false;
        write_back(in, static_cast<unsigned>(ni), Marks::all_before, blk->lastImage);
        write_back(out, static_cast<unsigned>(no), Marks::none, blk->lastImage);
        return true;
    });
}

// ---- MCIMCO and MCSIMCSO

int mcimco_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<ManyBlock>(b);
    const Streams ins{blk->ins, blk->inputCount}, outs{blk->outs, blk->outs ? blk->outputCount : 0};
    return run_two_sided(b, ins, outs, false, blk->phase, blk->lastImage, [&](Result& result) {
        bool failed = false;
        for (unsigned k = 0; k < ins.count; ++k) {
            const long n = input_views(ins[k]);
            failed = failed || n < 0;
            // A failed stream reports -1, which would become a huge unsigned count; it is stored
            // as 0, and the failure is raised once all streams have been visited.
            blk->inputCounts[k] = static_cast<unsigned>(std::max(0L, n));
            // The pointer is fetched again on every pass, because growing the views may have moved
            // the array.
            blk->inputViews[k] = ins[k].views;
        }
        for (unsigned k = 0; k < outs.count; ++k) {
            const long n = output_views(outs[k]);
            failed = failed || n < 0;
            blk->outputCounts[k] = static_cast<unsigned>(std::max(0L, n));
            blk->outputViews[k] = outs[k].views;
        }
        if (failed) return no_structure(b, 0) != 0;
        if (b->workCallback.mcimco != nullptr &&
            !result.take(b->workCallback.mcimco(b, blk->inputViews, blk->inputCounts, blk->outputViews,
                                                blk->outputCounts)))
            return false;
        for (unsigned k = 0; k < ins.count; ++k)
            write_back(ins[k], blk->inputCounts[k], Marks::own, blk->lastImage);
        // With no outputs yet this stays false and the image goes on, so the phase cannot move to
        // draining before there is an output to drain. Otherwise every output must be complete:
        // one finished output waits for the rest.
        bool all = outs.count > 0;
        for (unsigned k = 0; k < outs.count; ++k) {
            write_back(outs[k], blk->outputCounts[k], Marks::none, blk->lastImage);
            all = all && outs[k].imageComplete;
        }
        if (all) blk->phase = phase_draining;
        return true;
    });
}

// Runs without the image phases and hands the callback no views. Between the claim and finish
// steps the callback works through the MCSIMCSO chunk functions, which take the base and change
// the claims directly.
int mcsimcso_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<ManyBlock>(b);
    const Streams ins{blk->ins, blk->inputCount}, outs{blk->outs, blk->outs ? blk->outputCount : 0};
    if (!claim_all(b, ins, outs, false)) return 0;
    const int r = b->workCallback.mcsimcso != nullptr ? b->workCallback.mcsimcso(b) : 1;
    if (r == 0) return 0;
    if (!finish_call(b, ins, outs)) return 0;
    return r;
}

// Gives null for a missing block and for one without the tag, so the chunk functions refuse a base
// set up as MCIMCO.
ManyBlock* mcsimcso_of(QEBase* b) {
    if (b == nullptr || b->shapeData == nullptr) return nullptr;
    auto* blk = block_of<ManyBlock>(b);
    return blk->tag == mcsimcso_tag ? blk : nullptr;
}

int many_setup(QEBase* b, QEngHeaderStruct** inputs, unsigned ni, QEngHeaderStruct** outputs,
               unsigned no, bool self_served) {
    QEngState* st = &b->state;
    st->processPoint = self_served ? mcsimcso_process : mcimco_process;
    // Installed before the first allocation, so a setup that fails halfway can still be ended:
    // indexed_end copes with a missing block and with missing stream arrays.
    st->endPoint = indexed_end<ManyBlock, &ManyBlock::inputViews, &ManyBlock::outputViews>;
    auto* blk = make_block<ManyBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->phase = phase_awaiting;
    if (self_served) {
        blk->tag = mcsimcso_tag;
    } else {
        b->inputStreamEnded = indexed_input_stream_ended<ManyBlock>;
        b->inputImageEnded = indexed_input_image_ended<ManyBlock>;
        b->finishOutputImage = indexed_finish_image<ManyBlock>;
        b->finishOutputStream = indexed_finish_stream<ManyBlock>;
    }
    b->setOutputHeader = indexed_set_header<ManyBlock>;
    b->setOutputCount = many_set_count;
    if (ni == 0 || inputs == nullptr) return no_structure(b, -1);
    blk->ins = static_cast<QEBaseStream*>(qeng_internal_calloc(ni, sizeof(QEBaseStream)));
    blk->inputViews = static_cast<QEBaseChunkView**>(qeng_internal_calloc(ni, sizeof(void*)));
    blk->inputCounts = static_cast<unsigned*>(qeng_internal_calloc(ni, sizeof(unsigned)));
    if (blk->ins == nullptr || blk->inputViews == nullptr || blk->inputCounts == nullptr) return no_structure(b, -1);
    // Set after the arrays are in place but before setup_inputs, so ending a shape whose stream
    // setup failed still reaches the streams.
    blk->inputCount = ni;
    int r = setup_inputs(b, Streams{blk->ins, ni}, inputs);
    if (r != 1) return r;
    // An output count of zero means not known yet, not none: the operation sets it later through
    // setOutputCount.
    if (no == 0) {
        st->flags |= QENG_STATE_OUTPUTS_OPEN;
        return 1;
    }
    if ((r = many_set_count(b, no)) != 1) return r;
    // A null header is skipped and that output waits for setOutputHeader; the first header refused
    // ends the setup.
    for (unsigned k = 0; outputs != nullptr && k < no; ++k)
        if (outputs[k] != nullptr && (r = indexed_set_header<ManyBlock>(b, k, outputs[k])) != 1) return r;
    return 1;
}

// ---- SFBCT

int sfbct_process(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<PairBlock>(b);
    QEBaseStream& in = blk->in;
    QEBaseStream& out = blk->out;
    const std::uint32_t claimed_before = out.claimed;
    auto no_frame = [&] { return fail(st, msg::allocation, 0, "Error allocating private framebuffer") != 0; };
    int r = run_pair(b, *blk, blk->inPlace != 0, [&](Result& result) {
        const std::uint32_t in_bpl = in.bytesPerLine, lpi = in.linesPerImage;
        unsigned char* in_frame = nullptr;
        bool in_complete = false;
        std::uint32_t in_held = 0;
        // An output frame left from an earlier pass is still being written out. Until it is gone,
        // no input is taken and no further work call is made.
        const bool distributing = out.frameBuffer != nullptr;
        // 1. The input frame: a claim that holds the whole image is used in place;
        // otherwise the lines are gathered into a frame buffer of the shape's.
        if (is_ended(in)) {
            in.imageComplete = 1;
            in.streamEnded = in.status == QEBASE_STATUS_STREAM_ENDED;
        } else if (!distributing) {
            // The inner minimum keeps the unsigned subtraction from wrapping if the image already
            // has more lines than its header says.
            const std::uint32_t missing = lpi - std::min(lpi, in.linesInImage);
            const std::uint32_t h = std::min(in.claimed - in.consumed, missing);
            QEBaseClaim* first = oldest_claim(in);
            // Used-up claims are passed over, but not those with a mark, which would be the end of
            // the image.
            while (first != nullptr && first->consumed >= first->lines && !first->endOfImage && !first->last)
                first = next_claim(first);
            if (in.frameBuffer == nullptr && first != nullptr && first->lines - first->consumed >= lpi &&
                in.linesInImage == 0) {
                in_frame = first->chunk->data + std::size_t{first->consumed} * in_bpl;
                // The lines are only noted here; after the work call they are either consumed or
                // held, depending on whether there was an output frame.
                in_held = h;
                in_complete = true;
            } else {
                if (in.frameBuffer == nullptr) {
                    const auto bytes = checked_size(lpi, in_bpl);
                    in.frameBuffer = bytes ? frame_alloc(in, *bytes) : nullptr;
                    if (in.frameBuffer == nullptr) {
                        return no_frame();
                    }
                }
                const long got = gather_input(in);
                if (got < 0) {
                    return no_structure(b, 0) != 0;
                }
                const auto copied = static_cast<std::uint32_t>(std::min<long>(got, missing));
                for (std::uint32_t k = 0; k < copied; ++k)
                    std::memcpy(in.frameBuffer + std::size_t{in.linesInImage + k} * in_bpl, in.linePointers[k], in_bpl);
                const bool ended_short = (in.imageComplete || in.streamEnded) && copied == static_cast<std::uint32_t>(got);
                // Comes after the copy, which places its lines by the old linesInImage: with 200
                // lines in the frame, the next 100 go to rows 200 to 299, and only then does the
                // count become 300.
                advance_input(in, copied, 0, blk->lastImage);
                // An image that ends short of its line count is worked on as it is: the
                // frame's missing lines stay zero.
                in_complete = in.linesInImage >= lpi || ended_short;
                in_frame = in.frameBuffer;
            }
        }
        // 2. The output frame.
        const std::uint32_t out_bpl = out.bytesPerLine, olpi = out.linesPerImage;
        unsigned char* out_frame = nullptr;
        std::uint32_t direct_lines = 0;
        if (!out.imageComplete && !out.streamEnded && out.status != QEBASE_STATUS_NO_HEADER && !distributing) {
            const std::uint32_t want = std::min(out.claimed - out.consumed, olpi - std::min(olpi, out.linesInImage));
            QEBaseClaim* room = first_open_claim(out);
            while (room != nullptr && room->consumed >= room->lines) room = next_claim(room);
            // A claim with room for a whole image lets the callback write straight into the chunk,
            // which saves the frame buffer and the copy of step 4.
            if (room != nullptr && room->lines - room->consumed >= olpi && out.linesInImage == 0) {
                out_frame = room->chunk->data + std::size_t{room->consumed} * out_bpl;
                direct_lines = want;
            } else if (blk->inPlace && in.frameBuffer != nullptr && in_complete) {
                // The gathered input frame changes owner and becomes the output frame, so the
                // callback gets the same memory on both sides. Clearing the input's pointer keeps
                // the release after the work call from freeing the buffer that step 4 still reads.
                out.frameBuffer = in.frameBuffer;
                in.frameBuffer = nullptr;
                out_frame = out.frameBuffer;
            } else if (in_complete) {
                const auto bytes = checked_size(olpi, out_bpl);
                out.frameBuffer = bytes ? frame_alloc(out, *bytes) : nullptr;
                if (out.frameBuffer == nullptr) {
                    return no_frame();
                }
                out_frame = out.frameBuffer;
            }
        }
        // 3. One work call per image, once the input frame is whole.
        std::uint32_t produced = 0;
        // While the output has no header the callback runs with a null output frame, which gives
        // it the chance to set one from the input's content.
        if (in_complete && (out_frame != nullptr || out.status == QEBASE_STATUS_NO_HEADER)) {
            if (b->workCallback.sfbct != nullptr &&
                !result.take(b->workCallback.sfbct(b, in_frame, out_frame)))
                return false;
            // Input is given up only when there was a frame to write into. Otherwise nothing was
            // produced and the input is kept.
            if (out_frame != nullptr) {
                qeng_internal_aligned_free(in.frameBuffer);
                in.frameBuffer = nullptr;
                if (in_held != 0) advance_input(in, in_held, 0, blk->lastImage);
                in_held = 0;
                produced = direct_lines;
            }
        }
        if (in_held != 0) advance_input(in, 0, in_held, blk->lastImage);  // offered again next call
        // 4. Distribute a worked output frame into the output claims.
        if (out.frameBuffer != nullptr && (distributing || out_frame == out.frameBuffer)) {
            const long room = gather_output(out);
            if (room < 0) {
                return no_structure(b, 0) != 0;
            }
            for (long k = 0; k < room; ++k)
                std::memcpy(out.linePointers[k], out.frameBuffer + std::size_t{out.linesInImage + std::uint32_t(k)} * out_bpl, out_bpl);
            // Replaces the direct line count, which is zero whenever a frame buffer is used.
            produced = static_cast<std::uint32_t>(room);
            // Freed with the last line: a 480-line frame going out 160 lines at a time is kept at
            // 160 and 320 and released when 320 + 160 reaches 480. Clearing the pointer also ends
            // the distributing state.
            if (out.linesInImage + produced >= olpi) {
                qeng_internal_aligned_free(out.frameBuffer);
                out.frameBuffer = nullptr;
            }
        }
        advance_output(out, produced, 0);
        return true;
    });
    // Output still queued: the caller is to call again without new input.
    if ((r == 1 || r == 2) && out.claimed > claimed_before) r = 2;
    return r;
}

}  // namespace

extern "C" {

IMGFORGE_API int QEBase_SCI(QEBase* base, QEngHeaderStruct* input) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] { return setup_one_input(base, input, sci_process); });
}

IMGFORGE_API int QEBase_SCO(QEBase* base, QEngHeaderStruct* output) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] { return setup_one_output(base, output, sco_process); });
}

IMGFORGE_API int QEBase_SCISCO(QEBase* base, QEngHeaderStruct* input, QEngHeaderStruct* output, int in_place) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state,
                        [&] { return setup_pair(base, input, output, in_place, scisco_process); });
}

IMGFORGE_API int QEBase_MCIMCO(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                               QEngHeaderStruct** outputs, unsigned output_count) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state,
                        [&] { return many_setup(base, inputs, input_count, outputs, output_count, false); });
}

IMGFORGE_API int QEBase_MCSIMCSO(QEBase* base, QEngHeaderStruct** inputs, unsigned input_count,
                                 QEngHeaderStruct** outputs, unsigned output_count) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state,
                        [&] { return many_setup(base, inputs, input_count, outputs, output_count, true); });
}

IMGFORGE_API int QEBase_SFBCT(QEBase* base, QEngHeaderStruct* input, QEngHeaderStruct* output, int in_place) {
    if (base == nullptr) return 0;
    return engine_guard(&base->state, [&] {
        // The three methods below replace ones that setup_pair installs, so they have to be
        // assigned after it.
        const int r = setup_pair(base, input, output, in_place, sfbct_process);
        // A frame is a whole image either way: the input image has always ended, and the
        // output image ends with its frame.
        base->inputImageEnded = always_ended;
        base->finishOutputImage = no_command;
        base->setOutputHeader = sfbct_set_header;
        if (r != 1) return r;
        auto* blk = block_of<PairBlock>(base);
        if (blk->in.linesPerImage == 0)
            return fail(&base->state, msg::input_format, -1, "Input header must have a fixed number of lines.");
        // Checked only when a header was given; one supplied later is checked by sfbct_set_header.
        if (output != nullptr && blk->out.linesPerImage == 0)
            return fail(&base->state, msg::input_format, -1, "Output header must have a fixed number of lines.");
        return 1;
    });
}

// Hands out the oldest claim that is not out already, so repeated calls deliver the chunks in
// arrival order. Returns 1 with a chunk or its marks, 2 with a cleared view when none is waiting,
// and 0 on failure.
IMGFORGE_API int QEBase_MCSIMCSORecvInputChunk(QEBase* base, unsigned input, QEBaseChunkView* view) {
    ManyBlock* blk = mcsimcso_of(base);
    if (blk == nullptr || view == nullptr || input >= blk->inputCount) return 0;
    return engine_guard(&base->state, [&] {
        QEBaseStream& s = blk->ins[input];
        QEBaseClaim* c = oldest_claim(s);
        while (c != nullptr && c->held != 0) c = next_claim(c);
        if (c == nullptr) {
            *view = QEBaseChunkView{};
            return 2;
        }
        view->total = c->lines;
        view->consumed = 0;
        view->held = 0;
        view->last = c->last;
        view->endOfImage = c->endOfImage;
        if (c->lines > 0) {
            // A hold on all lines is the sign that the chunk is with the operation. It stays until
            // the chunk is returned.
            c->held = c->lines;
            // The operation may keep the chunk beyond this call, while the caller's data is valid
            // only during it. Owning the claim may copy the data, so the address is read from the
            // claim afterwards.
            if (!own_claim(base, s, *c)) return 0;
            view->data = c->chunk->data;
            return 1;
        }
        void* ref = c;
        // A claim without lines only carries marks, already copied to the view. There is nothing
        // for the operation to return, so the claim leaves the queue at once.
        if (!give_back_claim(base, s, *c)) return 0;
        QEngLQueueRemove(&ref);
        return 1;
    });
}

// Finds the claim by its data address among those handed out, so chunks may come back in any
// order. A null address counts as done with 1, and an address that is not out gives 2.
IMGFORGE_API int QEBase_MCSIMCSOReturnInputChunk(QEBase* base, unsigned input, unsigned char** data) {
    ManyBlock* blk = mcsimcso_of(base);
    if (blk == nullptr || data == nullptr || input >= blk->inputCount) return 0;
    if (*data == nullptr) return 1;
    QEBaseStream& s = blk->ins[input];
    for (QEBaseClaim* c = oldest_claim(s); c != nullptr; c = next_claim(c)) {
        if (c->held == 0 || c->chunk->data != *data) continue;
        c->consumed = c->lines;
        c->held = 0;
        void* ref = c;
        if (!give_back_claim(base, s, *c)) return 0;
        QEngLQueueRemove(&ref);
        return 1;
    }
    return 2;
}

IMGFORGE_API int QEBase_MCSIMCSORequestOutputChunk(QEBase* base, unsigned output, QEBaseChunkView* view) {
    ManyBlock* blk = mcsimcso_of(base);
    if (blk == nullptr || view == nullptr || blk->outs == nullptr || output >= blk->outputCount) return 0;
    for (QEBaseClaim* c = oldest_claim(blk->outs[output]); c != nullptr; c = next_claim(c)) {
        // Passes over claims that are out with the operation, have no room or already took lines.
        if (c->held != 0 || c->lines == 0 || c->consumed != 0) continue;
        c->held = c->lines;
        *view = QEBaseChunkView{c->chunk->data, c->lines, 0, 0, 0, 0};
        return 1;
    }
    *view = QEBaseChunkView{};
    return 2;
}

IMGFORGE_API int QEBase_MCSIMCSOSendOutputChunk(QEBase* base, unsigned output, const QEBaseChunkView* view) {
    ManyBlock* blk = mcsimcso_of(base);
    if (blk == nullptr || view == nullptr || blk->outs == nullptr || output >= blk->outputCount) return 0;
    QEBaseClaim* slot = nullptr;
    for (QEBaseClaim* c = oldest_claim(blk->outs[output]); c != nullptr; c = next_claim(c)) {
        // A sent chunk counts as finished once it has lines or a mark. The first claim that is not
        // finished is where the next sent chunk belongs.
        const bool finished = (c->consumed != 0 || c->endOfImage || c->last) && c->held == 0;
        if (slot == nullptr && !finished) slot = c;
        if (c->held == 0 || c->chunk->data != view->data) continue;
        c->held = 0;
        // The operation's count is capped at the claim's room: 12 reported for a chunk of 10 lines
        // counts as 10.
        c->consumed = std::min(view->consumed, c->lines);
        c->endOfImage = view->endOfImage != 0;
        c->last = view->last != 0;
        // Must come before the swap, after which c refers to the other claim's content.
        blk->outs[output].consumed += c->consumed;
        // Sent chunks leave in the order sent: the sent claim takes the first open slot.
        if (slot != nullptr && slot != c) std::swap(*slot, *c);
        return 1;
    }
    return 2;
}

}  // extern "C"
