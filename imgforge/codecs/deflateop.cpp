// The deflate operation: codes the bytes of each image as one zlib stream, or removes one
// level of deflate coding, on the single-chunk-input single-chunk-output shape. Exports the
// init point QEngDeflate.
//
// The compression stack of the header says what was applied: coding pushes "deflate",
// decoding pops it. Each image is its own zlib stream; the end-of-image hook resets the
// stream record for the next one.
#include "qeng_codecops.h"

#include <zlib.h>

#include <climits>

#include "codecs/stream_coder.h"
#include "core/headers/compression_data.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_compdata.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace {

using opkit::refuse;

struct DeflateOp {
    opkit::OpHead head;
    codecop::Stack comp;
    codecop::Sides sides;
    z_stream z;
    int decode;
    int z_ready;
};

DeflateOp& op_of(QEBase* b) {
    return opkit::op_of<DeflateOp>(b);
}

int zlib_failure(QEBase* b, int code) {
    const DeflateOp& op = op_of(b);
    if (op.z.msg != nullptr)
        return fail(&b->state, msg::processing, 0, "Deflate error code %d (%s).", code, op.z.msg);
    return fail(&b->state, msg::processing, 0, "Deflate error code %d.", code);
}

// Ends the zlib stream, the one teardown with a result.
int end_stream(QEBase* b) {
    DeflateOp& op = op_of(b);
    int result = 1;
    if (op.z_ready) {
        const int r = op.decode ? inflateEnd(&op.z) : deflateEnd(&op.z);
        op.z_ready = 0;
        // deflateEnd reports Z_DATA_ERROR for a stream left unfinished; nothing is lost then
        // that the caller had not already given up on.
        if (r != Z_OK && r != Z_DATA_ERROR)
            result = fail(&b->state, msg::processing, 0, "Deflate Error code %d.", r);
    }
    return result;
}

int end_image(QEBase* b, int) {
    DeflateOp& op = op_of(b);
    codecop::restart(op.sides);
    if (!op.z_ready) return 1;
    const int r = op.decode ? inflateReset(&op.z) : deflateReset(&op.z);
    if (r != Z_OK) return fail(&b->state, msg::processing, 0, "Deflate Error code %d.", r);
    return 1;
}

// zlib counts in uInt; larger views are taken in parts, the loop comes back for the rest.
uInt clamp(std::size_t n) {
    return n > UINT_MAX ? UINT_MAX : static_cast<uInt>(n);
}

int work(QEBase* b, QEBaseChunkView* in, unsigned ni, QEBaseChunkView* out, unsigned no) {
    DeflateOp& op = op_of(b);
    return codecop::move_stream(
        b, op.sides, in, ni, out, no, "Deflate error code -5.",
        [&](const std::uint8_t* src, std::size_t src_n, std::uint8_t* dst, std::size_t dst_n,
            bool last) {
            z_stream& z = op.z;
            z.next_in = const_cast<Bytef*>(src);
            z.avail_in = clamp(src_n);
            z.next_out = dst;
            z.avail_out = clamp(dst_n);
            const uInt in_before = z.avail_in, out_before = z.avail_out;
            const int r = op.decode
                              ? inflate(&z, Z_NO_FLUSH)
                              : deflate(&z, last && src_n == z.avail_in ? Z_FINISH : Z_NO_FLUSH);
            codecop::Step step;
            step.used = in_before - z.avail_in;
            step.produced = out_before - z.avail_out;
            z.next_in = nullptr;
            z.next_out = nullptr;
            if (r == Z_STREAM_END) {
                step.status = 1;
            } else if (r == Z_BUF_ERROR && !last) {
                step.status = 0;  // more input or room will let it go on
            } else if (r != Z_OK) {
                // Z_BUF_ERROR on the last input: the coded stream stops short of its end.
                zlib_failure(b, r);
                step.status = -1;
            }
            return step;
        });
}

const char* const deflate_args[] = {"input:h", "decode:", "stats:", "quality:i", nullptr};
const char* const deflate_categories[] = {"codec", nullptr};

int init(DeflateOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    b->workCallback.scisco = work;

    int has_input = 0, has_quality = 0, quality = Z_DEFAULT_COMPRESSION, stats = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, deflate_args,
                          {{&has_input, &input}, {&op.decode}, {&stats}, {&has_quality, &quality}}) != 1)
        return refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(has_input, input);
    if (in == nullptr) return refuse(st, msg::headers, "Requires only one input header.");
    if (has_quality && (quality < 0 || quality > 9))
        return refuse(st, msg::arguments,
                      "Quality must be between 0 (no compression) and 9 (max compression).");
    const int opened = codecop::open_coder(st, op.head, op.comp.slot(), op.sides, in);
    if (opened != 1) return opened;

    if (op.decode) {
        const int r = inflateInit_(&op.z, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
        if (r != Z_OK) return fail(st, msg::processing, -1, "Deflate Error code: %d.", r);
        op.z_ready = 1;
        int code = 0;
        if (QEngPopCompressionData(op.comp.get(), &code, nullptr) != 1)
            return refuse(st, msg::input_format, "Error removing compression information.");
        if (code != QENG_COMP_DEFLATE)
            return refuse(st, msg::input_format, "Input is not compressed with Deflate.");
    } else {
        const int r = deflateInit_(&op.z, has_quality ? quality : Z_DEFAULT_COMPRESSION,
                                   ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
        if (r != Z_OK) return fail(st, msg::processing, -1, "Deflate Error code: %d.", r);
        op.z_ready = 1;
        if (QEngPushCompressionData(op.comp.get(), QENG_COMP_DEFLATE, nullptr) != 1)
            return imgforge::compdata::push_failed(st);
    }
    return codecop::start_coder(op.head, op.comp.get(), op.sides, in);
}

}  // namespace

extern "C" IMGFORGE_API int QEngDeflate(QEngArgv argv, QEngState** state) {
    return opkit::run_op<DeflateOp>(state, "deflate", opkit::Hooks{nullptr, end_image}.finishing(end_stream),
                                  [&](DeflateOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc deflate_descriptor =
    opkit::Describe("deflate", "QEngDeflate", QEngDeflate)
        .args(deflate_args)
        .synchronous(false)
        .about("deflate compression-decompression",
               "file://${QE_RELEASE}/doc/xml/qeng/deflate.xml")
        .categories(deflate_categories);

}  // namespace imgforge
