// The qlz operation (QEngQLZModule): codes the bytes of each image with the row-differential
// codec, or removes one level of that coding, on the single-chunk-input single-chunk-output
// shape. Encoding pushes a QLZ entry on the header's compression stack, decoding pops it.
//
// The codec moves whole rows; a chunk that ends inside a row keeps the row's start held
// until the rest arrives, and an output chunk too small for a row waits for the next.
#include <climits>

#include "codecs/stream_coder.h"
#include "core/headers/compression_data.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_flowops.h"
#include "qeng_messages.h"
#include "qeng_rowdiff.h"
#include "qeng_state.h"

namespace imgforge::flow {
namespace {

using opkit::refuse;

struct QlzOp {
    opkit::OpHead head;
    codecop::Stack comp;
    codecop::Sides sides;
    opkit::Handle<QLZCodec, QEngQLZFree> codec;
    int decode;
    int width, height;
};

QlzOp& op_of(QEBase* b) { return opkit::op_of<QlzOp>(b); }

// The codec starts again at its first row, so that the state can run another image.
int end_image(QEBase* b, int) {
    QlzOp& op = op_of(b);
    codecop::restart(op.sides);
    const int row = op.decode ? static_cast<int>(op.sides.out_line_bytes) : static_cast<int>(op.sides.in_line_bytes);
    QLZCodec* fresh = QEngQLZInit(op.decode ? 0 : 1, nullptr, 0, nullptr, 0, op.width, op.height, row);
    if (fresh == nullptr) return fail(&b->state, msg::processing, 0, "Error creating compression handler.");
    op.codec.reset(fresh);
    return 1;
}

int clamp(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

int work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    QlzOp& op = op_of(b);
    const char* failure = op.decode ? "Error during decompression." : "Error during compression.";
    return codecop::move_stream(
        b, op.sides, in, ni, out, no, failure,
        [&](const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n, bool last) {
            QLZCodec* c = op.codec.get();
            const int in_n = clamp(src_n), out_n = clamp(dst_n);
            codecop::Step step;
            // The codec only reads its input; the interface has no const form.
            if (QEngQLZUpdateInputBuffer(c, const_cast<std::uint8_t*>(src), in_n, 0, in_n) != 1 ||
                QEngQLZUpdateOutputBuffer(c, dst, out_n, 0, 0) != 1) {
                step.status = -1;
                fail(&b->state, msg::processing, 0, "%s", failure);
                return step;
            }
            if (last && !op.decode) QEngQLZAssertEndOfData(c);
            const int r = QEngQLZProcess(c);
            int position = 0, fill = 0;
            QEngQLZReadInputBuffer(c, nullptr, nullptr, &position, nullptr);
            QEngQLZReadOutputBuffer(c, nullptr, nullptr, nullptr, &fill);
            step.used = static_cast<std::size_t>(position);
            step.produced = static_cast<std::size_t>(fill);
            // The buffers are the shape's; the codec must not keep them past this call.
            QEngQLZUpdateInputBuffer(c, nullptr, 0, 0, 0);
            QEngQLZUpdateOutputBuffer(c, nullptr, 0, 0, 0);
            if (r == 0) {
                step.status = -1;
                fail(&b->state, msg::processing, 0, "%s", failure);
            } else if (QEngQLZReadEndOfData(c)) {
                step.status = 1;
            }
            return step;
        });
}

const char* const qlz_args[] = {"decode:", "input:h", nullptr};
const char* const qlz_formats[] = {"image(*) mask(*) omega(*) interleave(*)", nullptr};
const char* const qlz_categories[] = {"codec", nullptr};

int init(QlzOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, qlz_args, {{&op.decode}, {&has_input, &input}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    const int opened = codecop::open_coder(st, op.head, op.comp.slot(), op.sides, in);
    if (opened != 1) return opened;
    op.width = clamp(opkit::dimension(*in, 0));
    op.height = clamp(opkit::dimension(*in, 1));

    if (op.decode) {
        int code = 0;
        char* params = nullptr;
        if (QEngPopCompressionData(op.comp.get(), &code, &params) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        qeng_internal_free(params);
        if (code != QENG_COMP_QLZ) return refuse(st, msg::input_format, "Input is not compressed with QLZ.");
    } else {
        if (in->compression != 0) return refuse(st, msg::input_format, "Input must not be compressed to use with QLZ.");
        if (QEngPushCompressionData(op.comp.get(), QENG_COMP_QLZ, nullptr) != 1)
            return imgforge::compdata::push_failed(st);
    }
    const int started = codecop::start_coder(op.head, op.comp.get(), op.sides, in);
    if (started != 1) return started;
    const std::size_t row = op.decode ? op.sides.out_line_bytes : op.sides.in_line_bytes;
    op.codec.reset(QEngQLZInit(op.decode ? 0 : 1, nullptr, 0, nullptr, 0, op.width, op.height, clamp(row)));
    if (!op.codec) return refuse(st, msg::processing, "Error creating compression handler.");
    return 1;
}

}  // namespace

extern const QEngFuncDesc qlz_descriptor =
    opkit::Describe("qlz", "QEngQLZModule", QEngQLZModule)
        .args(qlz_args)
        .synchronous(false)
        .formats(qlz_formats)
        .about("Performs QLZ (modified LZW) compression-decompression", "file://${QE_RELEASE}/doc/xml/qeng/qlz.xml")
        .categories(qlz_categories);

}  // namespace imgforge::flow

using namespace imgforge;

extern "C" IMGFORGE_API int QEngQLZModule(QEngArgv argv, QEngState** state) {
    return opkit::run_op<flow::QlzOp>(state, "qlz", {nullptr, flow::end_image},
                                      [&](flow::QlzOp& op) { return flow::init(op, argv); });
}
