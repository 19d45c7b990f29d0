// Fuzzes JPEG decoding: the engine's decompressor (the APP1 and APP2 marker readers, the
// colour-space defaults, the ICC joiner) over the whole input, then the jpeg operation run
// by name as a pipeline runs it, with a
// header made from the stream's own size and components. Images are capped at 64K pixels.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_compdata.h"
#include "qeng_desc.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_jpeg.h"
#include "qeng_layout.h"
#include "qeng_memory.h"
#include "qeng_state.h"
#include "qeng_types.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"

namespace {

struct Trap {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void trap_exit(j_common_ptr c) {
    std::longjmp(reinterpret_cast<Trap*>(c->err)->jump, 1);
}
void quiet(j_common_ptr) {}

// The stream's size and components through the engine's decompressor; false when it has
// none or is too large to decode here.
bool read_facts(const std::uint8_t* data, std::size_t size, unsigned& w, unsigned& h, int& parts) {
    Trap trap;
    QEngJpegDecompress d{};
    d.lib.err = QEngJpegStdError(&trap.pub);
    trap.pub.error_exit = trap_exit;
    trap.pub.output_message = quiet;
    bool ok = false;
    if (setjmp(trap.jump) == 0) {
        QEngJpegCreateDecompress(&d);
        jpeg_mem_src(&d.lib, data, size);
        if (jpeg_read_header(&d.lib, TRUE) == JPEG_HEADER_OK) {
            QEngJpegDefaultColorspace(&d);
            int32_t len = 0;
            qeng_internal_free(QEngJpegICCProfile(&d, &len));
            w = d.lib.image_width;
            h = d.lib.image_height;
            parts = d.lib.num_components;
            ok = std::uint64_t{w} * h <= 65536 && (parts == 1 || parts == 3);
        }
    }
    jpeg_destroy_decompress(&d.lib);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > (1 << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    // The first byte sets the piece size: pieces smaller than the stream make the shape
    // keep copies of chunks across calls.
    const std::size_t step = std::size_t{data[0]} % 64 + 1;
    ++data;
    --size;
    unsigned w = 0, h = 0;
    int parts = 0;
    if (!read_facts(data, size, w, h, parts)) return 0;

    QEngGenericHeader raw{};
    auto* rh = reinterpret_cast<QEngHeaderStruct*>(&raw);
    QEngInitGenericHeader(rh);
    raw.type = QENG_HDR_TYPE_INTERNAL;
    raw.imageParts = static_cast<std::uint32_t>(parts);
    for (int p = 0; p < parts; ++p) raw.bitsPerSample[p] = 8;
    raw.dimCount = 2;
    raw.dims[0] = w;
    raw.dims[1] = h;
    raw.interleave = QENG_INTERLEAVE_PIXEL;
    raw.photometry = parts == 1 ? QENG_COLOR_GRAY_LINEAR : QENG_COLOR_RGB_LINEAR;
    if (QEngHeaderFillInBytes(rh) < 0) return 0;
    // Coded data as a coder's output header describes it: bytes, no line sizes.
    for (auto& n : raw.bytesPerLine) n = 0;
    raw.interleave = QENG_INTERLEAVE_COMPRESSION;
    fuzzfeed::decode_coded("jpeg", rh, {{QENG_COMP_JPEG, parts == 3 ? "subsample;2x2;1x1;1x1,ycc_transform" : nullptr}},
                           data, size, step);
    return 0;
}
