// The lzw operation: codes the bytes of each image as one LZW stream (plain, early change
// or GIF dialect), or removes one level of LZW coding, on the single-chunk-input
// single-chunk-output shape. Exports the init point QEngLzw.
//
// The dialect travels on the header's compression stack as the entry's parameter text
// ("gif", "earlychange" or none), so the decoder is made to match the coder.
#include "qeng_codecops.h"

#include <climits>
#include <cstring>

#include "codecs/stream_coder.h"
#include "core/headers/compression_data.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_lzw.h"
#include "qeng_memory.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

using opkit::refuse;

// Codes or decodes an image's bytes through one codec that lives as long as the op. init settles
// direction and dialect, pops or pushes the header's compression entry, creates the codec and
// hands over to start_coder. From then on work lends the codec the caller's buffers for one step
// at a time, while codecop::move_stream does the chunk bookkeeping held in sides. end_image resets
// both sides and codec, so the next image starts a new stream with the same settings.
struct LzwOp {
    opkit::OpHead head;
    codecop::Stack comp;
    codecop::Sides sides;
    opkit::Handle<LZWCodec, LZWFree> codec;
    int decode;
};

LzwOp& op_of(QEBase* b) {
    return opkit::op_of<LzwOp>(b);
}

int end_image(QEBase* b, int) {
    LzwOp& op = op_of(b);
    codecop::restart(op.sides);
    if (op.codec && LZWReset(op.codec.get()) != 1)
        return fail(&b->state, msg::processing, 0, "Problem resetting LZWState.");
    return 1;
}

// The codec counts bytes in int, so a longer buffer is offered only in part: 3,000,000,000 bytes
// become 2,147,483,647. The step then reports what was really moved, not what was offered.
int clamp(std::size_t n) {
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    LzwOp& op = op_of(b);
    const char* failure = op.decode ? "Error during decompression." : "Error during compression.";
    return codecop::move_stream(
        b, op.sides, in, ni, out, no, failure,
        [&](const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n,
            bool last) {
            LZWCodec* c = op.codec.get();
            const int in_n = clamp(src_n), out_n = clamp(dst_n);
            codecop::Step step;
            // The codec only reads its input; the interface has no const form.
            if (LZWUpdateInputBuffer(c, const_cast<std::uint8_t*>(src), in_n, 0, in_n) != 1 ||
                LZWUpdateOutputBuffer(c, dst, out_n, 0, 0) != 1) {
                step.status = -1;
                fail(&b->state, msg::processing, 0, "%s", failure);
                return step;
            }
            if (last && in_n == clamp(src_n)) LZWAssertEndOfData(c);
            const int ok = c->process(c);
            // Both buffers were attached at position 0, so these values are the amounts of this
            // step alone. They must be read before the buffers are detached below, which sets the
            // positions back to 0.
            step.used = static_cast<std::size_t>(c->inputPosition);
            step.produced = static_cast<std::size_t>(c->outputFill);
            // The buffers are the shape's; the codec must not keep them past this call.
            LZWUpdateInputBuffer(c, nullptr, 0, 0, 0);
            LZWUpdateOutputBuffer(c, nullptr, 0, 0, 0);
            if (ok != 1) {
                step.status = -1;
                fail(&b->state, msg::processing, 0, "%s", failure);
            } else if (LZWReadEndOfData(c)) {
                // Status 1 tells move_stream that the coded stream has ended, as against -1 for a
                // failure. It is asked only after a good process call.
                step.status = 1;
            }
            return step;
        });
}

// The order must match the list of destinations in init's parse_args call, since names and
// variables are paired by position.
const char* const lzw_args[] = {"input:h", "decode:", "gif:", "earlychange:", "postscript:", nullptr};
const char* const lzw_categories[] = {"codec", nullptr};

int init(LzwOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;

    int has_input = 0, gif = 0, early = 0, postscript = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, lzw_args,
                          {{&has_input, &input}, {&op.decode}, {&gif}, {&early}, {&postscript}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    // Both option names mean the same dialect, so they fold into one flag here, before the
    // conflict test, which then catches -gif with either of them.
    if (early) postscript = 1;
    if (gif && postscript)
        return refuse(
            st, msg::arguments,
            "The -gif and -postscript/-earlychange options cannot be specified at the same time.");
    // Given the slot of op.comp, the stack that the pop or push below edits, so it has to come
    // first. Its result is passed on as it is when it isn't 1.
    const int opened = codecop::open_coder(st, op.head, op.comp.slot(), op.sides, in);
    if (opened != 1) return opened;

    if (op.decode) {
        int code = 0;
        char* params = nullptr;
        if (QEngPopCompressionData(op.comp.get(), &code, &params) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        // A parameter text overrides the dialect flags from the arguments: "gif" gives gif 1 and
        // postscript 0, and an unknown text clears both. Without a text the argument flags stand.
        // The text is freed before the code is checked, so the refusal below doesn't leak it.
        if (params != nullptr) {
            gif = std::strcmp(params, "gif") == 0;
            postscript = std::strcmp(params, "earlychange") == 0;
            qeng_internal_free(params);
        }
        if (code != QENG_COMP_LZW)
            return refuse(st, msg::input_format, "Input is not compressed with LZW.");
    } else {
        if (QEngPushCompressionData(op.comp.get(), QENG_COMP_LZW,
                                    gif          ? "gif"
                                    : postscript ? "earlychange"
                                                 : nullptr) != 1)
            return imgforge::compdata::push_failed(st);
    }
    // No buffers are given here because work attaches them at each step. The flag gif is passed
    // twice, in line with gif_dialect, which turns on bit order and sub-blocks together.
    op.codec.reset(LZWInit(op.decode ? 0 : 1, 8, nullptr, 0, nullptr, 0, gif, postscript, gif));
    if (!op.codec) return refuse(st, msg::allocation, "Error creating the LZW codec.");

    return codecop::start_coder(op.head, op.comp.get(), op.sides, in);
}

}  // namespace

// end_image goes in the second callback slot; the null first slot means there is nothing to do
// when an image begins.
extern "C" IMGFORGE_API int QEngLzw(QEngArgv argv, QEngState** state) {
    return opkit::run_op<LzwOp>(state, "lzw", {nullptr, end_image},
                                  [&](LzwOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc lzw_descriptor =
    opkit::Describe("lzw", "QEngLzw", QEngLzw)
        .args(lzw_args)
        .synchronous(false)
        .about("lzw compression-decompression",
               "file://${QE_RELEASE}/doc/xml/qeng/lzw.xml")
        .categories(lzw_categories);

}  // namespace imgforge
