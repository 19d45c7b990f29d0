// The shared mechanism of the operation shapes: stream geometry, claims on input chunks
// and output buffers, gathering lines, advancing streams, the release of input and the
// emission of output at the end of every process call, the image phases and the result
// rule. Every shape is built from these steps; none keeps its own chunk bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/messages.h"
#include "qeng_hdrmgr.h"
#include "qeng_shape.h"

namespace imgforge::shape {

enum phase_value : int { phase_done = 0, phase_awaiting = 1, phase_in_image = 2,
                         phase_draining = 3, phase_image_ended = 4, phase_stream_ended = 5 };

// Contiguous streams of one side.
struct Streams {
    QEBaseStream* first = nullptr;
    unsigned count = 0;
    QEBaseStream& operator[](unsigned i) const { return first[i]; }
};

// Combines hook and callback results: 0 stops the call, and once a value other than 1
// or 2 is taken it sticks.
struct Result {
    int value = 1;
    [[nodiscard]] bool take(int a) {
        if (a == 0) return false;
        if (value == 1 || value == 2) value = a;
        return true;
    }
};

// The shape's own block, kept in QEBase::shapeData.
inline QEBase* base_of(QEngState* st) { return reinterpret_cast<QEBase*>(st); }
template <class T>
T* block_of(QEBase* b) { return static_cast<T*>(b->shapeData); }
// A zeroed block of the given size made the shape's, or null.
void* new_block(QEBase* b, std::size_t bytes);
template <class T>
T* make_block(QEBase* b) { return static_cast<T*>(new_block(b, sizeof(T))); }
// The allocation failures of a shape's setup and process calls, with their messages.
int no_block(QEBase* b);
int no_structure(QEBase* b, int code);
// The stream's image or stream is over (its status says so).
bool is_ended(const QEBaseStream& s);

// Methods of shapes whose block starts with the stream of input 0.
int first_input_stream_ended(QEBase* b, unsigned input, int* ended);
int first_input_image_ended(QEBase* b, unsigned input, int* ended);
// A command the shape does not take.
int no_command(QEBase* b, unsigned index);

// Methods of shapes whose block T holds inputCount streams at ins, and outputCount
// streams at outs with the lastImage flag.
template <class T>
int indexed_input_stream_ended(QEBase* b, unsigned input, int* ended) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || ended == nullptr || input >= blk->inputCount) return 0;
    *ended = blk->ins[input].streamEnded != 0;
    return 1;
}
template <class T>
int indexed_input_image_ended(QEBase* b, unsigned input, int* ended) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || ended == nullptr || input >= blk->inputCount) return 0;
    *ended = (blk->ins[input].imageComplete || blk->ins[input].streamEnded) ? 1 : 0;
    return 1;
}
template <class T>
int indexed_finish_image(QEBase* b, unsigned output) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || output >= blk->outputCount) return 0;
    blk->outs[output].imageComplete = 1;
    return 1;
}
template <class T>
int indexed_finish_stream(QEBase* b, unsigned output) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || output >= blk->outputCount) return 0;
    blk->outs[output].imageComplete = 1;
    blk->outs[output].streamEnded = 1;
    blk->lastImage = 1;
    return 1;
}

[[nodiscard]] bool stream_geometry(QEBaseStream& s, const QEngHeaderStruct* h);

// Setup of count streams of one side (chunk arrays, queues, geometry, lists). 1, or the
// failure result with its message.
int setup_inputs(QEBase* b, Streams ins, QEngHeaderStruct* const* headers);
int setup_outputs(QEBase* b, Streams outs, QEngHeaderStruct* const* headers);

// How a claim, release or emission step ended: a chunk that does not hold what it says is
// refused, and memory running out is told apart so that it is reported as such.
enum class QueueStep { done, refused, no_memory };
[[nodiscard]] QueueStep claim_input(QEBase* b, QEBaseStream& s);
// host: the paired input when the output is set up in place, else null. first_free: as for
// handover::queue_record, over a run of claims in one go (reset to 0 where a claim fails).
[[nodiscard]] QueueStep claim_output(QEBase* b, QEBaseStream& s, QEBaseStream* host, int* first_free = nullptr);
// Records a failed step with its text: under the out-of-memory code when memory ran out,
// else as a chunk failure. Its result, 0.
int queue_failed(QEBase* b, QueueStep why, const char* text);

// Line addresses into s.linePointers; the count, or -1 when memory runs out.
long gather_input(QEBaseStream& s);
long gather_output(QEBaseStream& s);

void advance_input(QEBaseStream& s, unsigned n, unsigned h, int& last_image);
// An input claim's marks, once acted on, end the stream's image or the stream itself.
void act_on_marks(QEBaseStream& s, QEBaseClaim& c, int& last_image);
void advance_output(QEBaseStream& s, unsigned n, unsigned h);

// Claim walks and hand-overs for shapes that work on whole claims.
QEBaseClaim* oldest_claim(QEBaseStream& s);
// The oldest output claim that new lines may go into: the claims up to the newest one
// carrying a mark belong to images already ended, and a chunk holds one image's lines.
QEBaseClaim* first_open_claim(QEBaseStream& s);
QEBaseClaim* next_claim(QEBaseClaim* c);
[[nodiscard]] bool give_back_claim(QEBase* b, QEBaseStream& s, QEBaseClaim& c);
// Makes the claim's record the shape's: a managed one moved, other data copied.
[[nodiscard]] bool own_claim(QEBase* b, QEBaseStream& s, QEBaseClaim& c);
// A zeroed whole-image buffer of the stream's alignment, or null (also past the cap).
unsigned char* frame_alloc(const QEBaseStream& s, std::uint64_t bytes);

// Output k's header becomes known: geometry, status open, entered in the list.
int set_output_header(QEBase* b, QEBaseStream& s, unsigned k, QEngHeaderStruct* h);

// The set-header method of the shapes whose block holds several output streams.
template <class T>
int indexed_set_header(QEBase* b, unsigned output, QEngHeaderStruct* h) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr) return 0;
    if (output >= blk->outputCount) return -1;
    return engine_guard(&b->state, [&] { return set_output_header(b, blk->outs[output], output, h); });
}

[[nodiscard]] QueueStep release_input(QEBase* b, QEBaseStream& s);
// settled: nothing was claimed on the stream this call and no lines went in, so every claim
// but the oldest kept its content since the last emission (none is to be given back).
[[nodiscard]] QueueStep emit_output(QEBase* b, QEBaseStream& s, bool settled = false);

// The claim steps of a call for every input and output; false after the message is set.
[[nodiscard]] bool claim_all(QEBase* b, Streams ins, Streams outs, bool in_place);
// Every output's record is present and none is managed (a claim would take nothing over).
bool outputs_plain(Streams outs);
// Release of every input, then emission of every output (settled as for emit_output);
// false after the message is set.
[[nodiscard]] bool finish_call(QEBase* b, Streams ins, Streams outs, bool settled = false);
// The end of a failed call: the input claims are copied or given back as finish_call does,
// since the caller's chunks are valid during the call only. Always 0.
int fail_call(QEBase* b, Streams ins);

// Working ahead within one call. A caller's plain chunk is valid during the call only, so
// input left over at its end is copied; a shape with one input and one output may instead
// go on into further output buffers of its own, which the calls after emit one at a time.
// It does while the last pass used all output room and moved on, and the output made in
// this call is no more than the input it took (and holds), so the memory held stays within
// the copy saved (plus one buffer).
struct Ahead {
    std::uint32_t inFrom, outFrom, inLast, outLast;
    QEBaseClaim* base;  // the newest output claim before any made ahead
};
inline Ahead ahead_from(const QEBaseStream& in, const QEBaseStream& out) {
    return Ahead{in.consumed, out.consumed, in.consumed, out.consumed, nullptr};
}
// Claims output room for the input left when a further pass is worth it; false otherwise
// (also when no buffer can be had: the copy follows as without working ahead).
[[nodiscard]] bool claim_ahead(QEBase* b, QEBaseStream& in, QEBaseStream& out, int phase, Ahead& a);
// An image's marks go on the newest output claim; where claims made ahead were left empty,
// they go back on the last one that took lines, as they would without working ahead.
void settle_ahead(const Ahead& a);

// The image phases of the two-sided shapes. phase2 does the shape's work (and sets the
// phase to draining when its outputs are complete); it returns false when a callback
// stopped the call. False when a hook or phase2 stopped the call.
template <class Phase2>
bool run_phases(QEBase* b, Streams ins, Streams outs, int& phase, int& last_image,
                Result& result, Phase2&& phase2);

// Phase helpers used by run_phases and the one-sided walks.
bool begin_image_if_ready(QEBase* b, Streams ins, Streams outs, int& phase, Result& result);
bool drain(QEBase* b, Streams ins, Streams outs, int& phase, int& last_image, Result& result);
void mark_image_ended(Streams outs, int& phase);
void mark_stream_ended(Streams outs, int& phase);

// The block of the shapes with one input and one output (SISO, SVISVO, SCISCO, SFBCT).
struct PairBlock {
    QEBaseStream in;
    QEBaseStream out;
    int phase;
    int lastImage;
    int inPlace;
    int idle;  // SISO's idle flag (run_two_sided)
};

// The output commands and the set-header method of a shape whose block T holds its one
// output at Out, with the lastImage flag.
template <class T, QEBaseStream T::*Out>
int single_finish_image(QEBase* b, unsigned output) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || output != 0) return 0;
    (blk->*Out).imageComplete = 1;
    return 1;
}
template <class T, QEBaseStream T::*Out>
int single_finish_stream(QEBase* b, unsigned output) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr || output != 0) return 0;
    (blk->*Out).imageComplete = 1;
    (blk->*Out).streamEnded = 1;
    blk->lastImage = 1;
    return 1;
}
template <class T, QEBaseStream T::*Out>
int single_set_header(QEBase* b, unsigned output, QEngHeaderStruct* h) {
    auto* blk = block_of<T>(b);
    if (blk == nullptr) return 0;
    if (output != 0) return -1;
    return engine_guard(&b->state, [&] { return set_output_header(b, blk->*Out, 0, h); });
}

// Setup of a shape on a pair block with its process callback: the block, the methods of
// SVISVO and SCISCO, the input, the output (header or none) and in place. 1, or the
// failure result with its message.
int setup_pair(QEBase* b, QEngHeaderStruct* input, QEngHeaderStruct* output, int in_place,
               QEngStateCallback process);
// Output 0 writes into the input's chunks (state and output flags, the block's flag).
void set_in_place(QEBase* b, int& in_place_flag);
int pair_end(QEngState* st);

// Idle calls of the line shapes (SISO, WINDOW, MIMO), whose operation is called once for
// each line made from the lines gathered. When the last pass of a call was held up by its
// input, not by output room, another pass over the same input makes no line and changes
// nothing, whatever room it is given. A following call that brings no input would call
// nothing and keep no claim: all it does is emit the oldest chunk made before, and an idle
// call does only that.
//
// The chunks of a call bring nothing: no input lines, bytes or marks; the outputs are open.
bool quiet_call(Streams ins, Streams outs);
// What such a call does: a buffer lent for an output goes back unused, as the claim a full
// call makes on it would, and the oldest chunk made before leaves. The call's result.
int idle_call(QEBase* b, Streams outs);
// Nothing ended on the streams at the end of a call, so the image is still being made.
bool streams_open(Streams ins, Streams outs);

// One process call of a two-sided shape: the claim steps, the image phases with the
// shape's phase 2, then release and emission. phase2(result) returns false when it
// stopped the call (its message set where one is due). The call's result.
// ahead: work ahead (one input and one output, not in place).
// idle: the line shapes' flag above, or null. Phase 2 sets it on each pass to whether
// input held the pass up; it stays set after the call only when the image goes on.
template <class Phase2>
int run_two_sided(QEBase* b, Streams ins, Streams outs, bool in_place, int& phase, int& last_image,
                  Phase2&& phase2, bool ahead = false, int* idle = nullptr) {
    if (idle != nullptr) {
        if (*idle && !in_place && quiet_call(ins, outs)) return idle_call(b, outs);
        *idle = 0;
    }
    auto failed = [&] {
        if (idle != nullptr) *idle = 0;
        return fail_call(b, ins);
    };
    // Once the stream is done no output takes more lines: a fresh claim each call would only
    // be given back at its end, so outputs waiting to be emitted are not claimed for.
    const bool settled = phase == phase_done && !in_place && outputs_plain(outs);
    if (!claim_all(b, ins, settled ? Streams{} : outs, in_place)) return failed();
    Result result;
    auto phases = [&] { return run_phases(b, ins, outs, phase, last_image, result, [&] { return phase2(result); }); };
    ahead = ahead && !in_place && ins.count == 1 && outs.count == 1;
    Ahead a = ahead ? ahead_from(ins[0], outs[0]) : Ahead{};
    if (!phases()) return failed();
    while (ahead && result.value == 1 && claim_ahead(b, ins[0], outs[0], phase, a))
        if (!phases()) return failed();
    if (ahead) settle_ahead(a);
    if (idle != nullptr)
        *idle = *idle && result.value == 1 && phase == phase_in_image && streams_open(ins, outs) ? 1 : 0;
    if (!finish_call(b, ins, outs, settled)) {
        if (idle != nullptr) *idle = 0;
        return 0;
    }
    return result.value;
}

// run_two_sided for a block T with one input in and one output out: the image ends in
// phase 2 once the output image is complete.
template <class T, class Phase2>
int run_pair(QEBase* b, T& blk, bool in_place, Phase2&& phase2, bool ahead = false, int* idle = nullptr) {
    return run_two_sided(
        b, Streams{&blk.in, 1}, Streams{&blk.out, 1}, in_place, blk.phase, blk.lastImage,
        [&](Result& result) {
            if (!phase2(result)) return false;
            if (blk.out.imageComplete) blk.phase = phase_draining;
            return true;
        },
        ahead, idle);
}

// Gives every claim of the stream back and frees its queue and buffers.
void free_stream(QEBase* b, QEBaseStream& s);
// The end callback's common part; own_headers: free the output headers by their methods.
int end_shape(QEBase* b, Streams ins, Streams outs, bool own_headers,
              std::initializer_list<void*> own_arrays = {});

// The end callback of the shapes whose block T holds inputCount streams at ins,
// outputCount at outs (made later, possibly), per-side arrays at InArr and OutArr and the
// count arrays inputCounts and outputCounts.
template <class T, auto InArr, auto OutArr>
int indexed_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* blk = block_of<T>(b);
    if (blk == nullptr) return end_shape(b, Streams{}, Streams{}, false);
    return end_shape(b, Streams{blk->ins, blk->ins ? blk->inputCount : 0},
                     Streams{blk->outs, blk->outs ? blk->outputCount : 0}, false,
                     {blk->ins, blk->outs, blk->*InArr, blk->*OutArr, blk->inputCounts, blk->outputCounts});
}


template <class Phase2>
bool run_phases(QEBase* b, Streams ins, Streams outs, int& phase, int& last_image,
                Result& result, Phase2&& phase2) {
    // Each pass either moves the phase on or stops; a call passes one image at most
    // (plus the start of the next), so the bound is never reached in practice.
    for (int pass = 0; pass < 8; ++pass) {
        switch (phase) {
            case phase_awaiting:
                if (!begin_image_if_ready(b, ins, outs, phase, result)) return false;
                if (phase == phase_awaiting) return true;
                break;
            case phase_in_image:
                if (!phase2()) return false;
                if (phase == phase_in_image) return true;
                break;
            case phase_draining:
                if (!drain(b, ins, outs, phase, last_image, result)) return false;
                if (phase == phase_draining) return true;
                break;
            case phase_image_ended:
                mark_image_ended(outs, phase);
                if (phase == phase_image_ended) return true;
                break;
            case phase_stream_ended:
                mark_stream_ended(outs, phase);
                return true;
            default:
                return true;
        }
    }
    return true;
}

}  // namespace imgforge::shape
