// The one-sided walks (core/shapes/shape_onesided.h): where an input image starts and how
// an output image ends, and the end callbacks of the one-sided blocks.
#include "core/shapes/shape_onesided.h"

#include "qeng_state.h"

namespace imgforge::shape {

bool begin_input_image(QEBase* b, OneSidedBlock& blk, Result& result) {
    QEBaseStream& in = blk.stream;
    QEBaseClaim* q = oldest_claim(in);
    // Claims already used up only wait for their release; the image starts at the first
    // claim that still holds lines or a mark.
    while (q != nullptr && q->consumed >= q->lines && !q->endOfImage && !q->last) q = next_claim(q);
    if (q == nullptr) return true;
    if (q->lines > q->consumed || q->endOfImage) {
        if (b->beginImageHook != nullptr) {
            const int r = b->beginImageHook(b);
            if (r == 0) return false;
            result.value = r;
        }
        in.status = QEBASE_STATUS_IN_IMAGE;
        in.linesInImage = 0;
        blk.phase = phase_in_image;
        return true;
    }
    // Only the last mark: the stream is over without another image, and no hook is due.
    q->last = 0;
    in.status = QEBASE_STATUS_STREAM_ENDED;
    blk.phase = phase_done;
    return true;
}

bool end_output_image(QEBase* b, OneSidedBlock& blk, bool counts_images, Result& result) {
    QEBaseStream& out = blk.stream;
    out.imageComplete = 1;
    if (counts_images) {
        ++out.imagesDone;
        if (out.imagesPerStream != 0 && out.imagesDone >= out.imagesPerStream) blk.lastImage = 1;
    }
    if (blk.lastImage) out.streamEnded = 1;
    if (b->endImageHook != nullptr && !result.take(b->endImageHook(b, blk.lastImage))) return false;
    blk.phase = blk.lastImage ? phase_stream_ended : phase_image_ended;
    return true;
}

int setup_one_input(QEBase* b, QEngHeaderStruct* input, QEngStateCallback process) {
    b->state.processPoint = process;
    b->state.endPoint = one_input_end;
    auto* blk = make_block<OneSidedBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->phase = phase_awaiting;
    b->inputStreamEnded = first_input_stream_ended;
    b->inputImageEnded = first_input_image_ended;
    QEngHeaderStruct* ih[1] = {input};
    return setup_inputs(b, Streams{&blk->stream, 1}, ih);
}

int setup_one_output(QEBase* b, QEngHeaderStruct* output, QEngStateCallback process) {
    b->state.processPoint = process;
    b->state.endPoint = one_output_end;
    auto* blk = make_block<OneSidedBlock>(b);
    if (blk == nullptr) return no_block(b);
    blk->phase = phase_awaiting;
    b->finishOutputImage = single_finish_image<OneSidedBlock, &OneSidedBlock::stream>;
    b->finishOutputStream = single_finish_stream<OneSidedBlock, &OneSidedBlock::stream>;
    b->setOutputHeader = single_set_header<OneSidedBlock, &OneSidedBlock::stream>;
    QEngHeaderStruct* oh[1] = {output};
    return setup_outputs(b, Streams{&blk->stream, 1}, oh);
}

// Every one-sided block starts with its stream.
int one_input_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* s = static_cast<QEBaseStream*>(b->shapeData);
    return end_shape(b, s ? Streams{s, 1} : Streams{}, Streams{}, false);
}
int one_output_end(QEngState* st) {
    QEBase* b = base_of(st);
    auto* s = static_cast<QEBaseStream*>(b->shapeData);
    return end_shape(b, Streams{}, s ? Streams{s, 1} : Streams{}, false);
}
}  // namespace imgforge::shape
