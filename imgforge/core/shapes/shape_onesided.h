// The walk of the one-sided shapes, written once: SVI and SCI on the input side, SVO and
// SCO on the output side. The shapes differ only in their work step (lines or chunk
// views) and in whether the output counts its images.
#pragma once

#include "core/shapes/shape_base.h"

namespace imgforge::shape {

// The block of the one-sided shapes (SVI, SCI: the input; SVO, SCO: the output).
struct OneSidedBlock {
    QEBaseStream stream;
    int phase;
    int lastImage;
};
// Setup of a one-sided shape with its process callback: the block, the methods of its
// side and the stream. 1, or the failure result with its message.
int setup_one_input(QEBase* b, QEngHeaderStruct* input, QEngStateCallback process);
int setup_one_output(QEBase* b, QEngHeaderStruct* output, QEngStateCallback process);

// End callbacks of the one-sided blocks; each block starts with its stream.
int one_input_end(QEngState* st);
int one_output_end(QEngState* st);

// The walks of the one-sided shapes. An input shape waits for an image (a claim with lines
// or the end-of-image mark), works until its input image has ended, drains the rest of it
// and calls endImageHook; a claim that carries only the last mark ends the stream with no
// hook called. An output shape starts an image at once, works until the image is complete,
// calls endImageHook and marks its newest claim; the next image starts in the next call,
// in a claim of its own. work(result) is the shape's phase 2 (views or lines, the work
// callback, the write-back); false when it stopped the call (its message set where one
// is due). The process call's result.
template <class Work>
int run_input_side(QEBase* b, OneSidedBlock& blk, Work&& work);
template <class Work>
int run_output_side(QEBase* b, OneSidedBlock& blk, bool counts_images, Work&& work);

// Phase steps of the one-sided walks; false when a hook stopped the call.
bool begin_input_image(QEBase* b, OneSidedBlock& blk, Result& result);
bool end_output_image(QEBase* b, OneSidedBlock& blk, bool counts_images, Result& result);

template <class Work>
int run_input_side(QEBase* b, OneSidedBlock& blk, Work&& work) {
    const Streams ins{&blk.stream, 1};
    if (!claim_all(b, ins, Streams{}, false)) return fail_call(b, ins);
    Result result;
    // Every pass moves the phase on; an image needs a mark acted on to end, so the walk
    // stops with the claims. The bound only keeps one call from running very long.
    for (int pass = 0; pass < 64; ++pass) {
        const int before = blk.phase;
        if (blk.phase == phase_awaiting) {
            if (!begin_input_image(b, blk, result)) return fail_call(b, ins);
        } else if (blk.phase == phase_in_image) {
            if (!work(result)) return fail_call(b, ins);
            if (is_ended(blk.stream)) blk.phase = phase_draining;
        } else if (blk.phase == phase_draining) {
            if (!drain(b, ins, Streams{}, blk.phase, blk.lastImage, result)) return fail_call(b, ins);
            if (blk.phase != phase_draining) blk.phase = blk.lastImage ? phase_done : phase_awaiting;
        }
        if (blk.phase == before) break;
    }
    if (!finish_call(b, ins, Streams{})) return 0;
    return result.value;
}

template <class Work>
int run_output_side(QEBase* b, OneSidedBlock& blk, bool counts_images, Work&& work) {
    const Streams outs{&blk.stream, 1};
    if (!claim_all(b, Streams{}, outs, false)) return 0;
    Result result;
    for (bool going = true; going;) {
        switch (blk.phase) {
            case phase_awaiting:
                if (b->beginImageHook != nullptr) {
                    const int r = b->beginImageHook(b);
                    if (r == 0) return 0;
                    result.value = r;
                }
                blk.stream.linesInImage = 0;
                blk.phase = phase_in_image;
                break;
            case phase_in_image:
                if (!work(result)) return 0;
                if (blk.stream.imageComplete) blk.phase = phase_draining;
                going = blk.phase != phase_in_image;
                break;
            case phase_draining:
                if (!end_output_image(b, blk, counts_images, result)) return 0;
                break;
            case phase_image_ended:
                mark_image_ended(outs, blk.phase);
                going = false;
                break;
            case phase_stream_ended:
                mark_stream_ended(outs, blk.phase);
                going = false;
                break;
            default:
                going = false;
        }
    }
    if (!finish_call(b, Streams{}, outs)) return 0;
    return result.value;
}

}  // namespace imgforge::shape
