// The Code 39 reader on lines of any bytes at 1, 8, 24 and 32 bits: it must give records
// or none, and read nothing past a line or its run arrays.
//
// Input: the depth (low two bits of byte 0: 1, 8, 24, 32 bits), the width less one
// (16-bit little-endian, below 8192), then the lines' bytes, repeated to fill the lines;
// as many lines as the bytes fill, at least one and at most 64.
// Seeds: seeds/barscan, rows of Code 39 symbols drawn by barcode and by zint.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 256 * 1024) return 0;
    if (!fuzzengine::ready()) return 0;
    static const unsigned depths[] = {1, 8, 24, 32};
    const unsigned bits = depths[data[0] & 3];
    const unsigned width = 1 + unsigned(data[1] | data[2] << 8) % 8192;
    const uint8_t* px = data + 3;
    const size_t n = size - 3;

    QEngGenericHeader img{};
    auto* ih = reinterpret_cast<QEngHeaderStruct*>(&img);
    QEngInitGenericHeader(ih);
    img.type = QENG_HDR_TYPE_INTERNAL;
    img.imageParts = bits == 1 ? 1 : bits / 8;
    for (unsigned p = 0; p < img.imageParts; ++p) img.bitsPerSample[p] = bits == 1 ? 1 : 8;
    img.dimCount = 2;
    img.dims[0] = width;
    img.interleave = bits > 8 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    img.dims[1] = 1;
    const int line = QEngHeaderFillInBytes(ih);
    if (line <= 0) return 0;
    const unsigned height = unsigned(std::clamp<size_t>(n / size_t(line), 1, 64));
    img.dims[1] = height;
    std::vector<unsigned char> image(size_t(line) * height);
    for (size_t k = 0; k < image.size(); ++k) image[k] = px[k % n];

    QEngHeaderStruct* inputs[2] = {ih, nullptr};
    int increment = 1, times = 1;
    QEngWord words[] = {QEngWord("increment:i"), QEngWord(&increment), 0,
                        QEngWord("times:i"), QEngWord(&times), 0,
                        QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("barscan", words, &st) == 1) {
        fuzzreach::mark();
        for (unsigned at = 0, call = 0; call < 80; ++call) {
            const unsigned count = at < height ? std::min(5u, height - at) : 0;
            QEngChunk& ci = *st->inChunks[0];
            ci = QEngChunk{};
            ci.data = count != 0 ? image.data() + size_t(at) * size_t(line) : nullptr;
            ci.bytes = int(size_t(count) * size_t(line));
            ci.lines = int(count);
            ci.flags = count != 0 && at + count >= height ? QENG_CHUNK_LAST : 0;
            at += count;
            const int r = QEngCallProcess(st);
            ci = QEngChunk{};
            if (r != 1 && r != 2) break;
            const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
