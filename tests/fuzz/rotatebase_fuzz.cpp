// The right-angle rotation on arbitrary headers, arguments and chunks: both paths, every
// mode, buffers of 1 to 64 KB. The first 16 bytes give the header fields and arguments
// (below), the rest the image's lines, cut into chunks of the given line count; the last
// chunk may be short, which the operation must refuse. Dimensions are capped so a run
// stays small. Seeds: seeds/rotatebase, written by make_rotatebase_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

#include "fuzz_reach.h"
#include "op_feed.h"

extern "C" int QEngRotateBase(QEngArgv argv, QEngState** state);

namespace {

const char* const angles[] = {"0", "90", "-90", "180", "mirx", "miry", "portrait", "landscape", "45", "270"};
const unsigned depths[] = {1, 2, 4, 8, 16, 24, 32, 64};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > (1u << 18)) return 0;
    // 0 angle, 1 bit 0 incore / bit 1 pixel interleave / bit 2 debug-free numeric angle,
    // 2 depth, 3 parts, 4-5 width, 6-7 height, 8 buffer KB, 9 lines per chunk, 10 alignment
    // power, 11 bit 0 first line too short for its pixels, 12 bit 0 last part of another
    // depth, 13-15 reserved.
    const char* angle = angles[data[0] % 10];
    const bool incore = data[1] & 1, pixel = data[1] & 2, numeric = data[1] & 4;
    const unsigned depth = depths[data[2] % 8];
    const unsigned parts = 1 + data[3] % 4;
    const unsigned width = 1u + (data[4] | (data[5] << 8)) % 700;
    const unsigned height = 1u + (data[6] | (data[7] << 8)) % 700;
    int buffer = 1 + data[8] % 64;
    const unsigned step = 1 + data[9] % 40;

    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = depth;
    if (data[12] & 1) h.bitsPerSample[parts - 1] = depths[data[12] / 2 % 8];
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.alignment = (data[10] % 4) == 0 ? 0 : 1u << (data[10] % 4);
    if (QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)) < 0) return 0;
    if (data[11] & 1) h.bytesPerLine[0] = h.bytesPerLine[0] / 2;  // lines too short for their pixels
    const int total = QEngHeaderGetTotalBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (total <= 0) return 0;

    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    int iangle = 90 * (data[0] % 7) - 270;
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(inputs), 0,
                                  reinterpret_cast<QEngWord>("buffer:i"), reinterpret_cast<QEngWord>(&buffer), 0};
    if (numeric) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("iangle:i"), reinterpret_cast<QEngWord>(&iangle), 0});
    else argv.insert(argv.end(), {reinterpret_cast<QEngWord>("angle:s"), reinterpret_cast<QEngWord>(angle), 0});
    if (incore) argv.insert(argv.end(), {reinterpret_cast<QEngWord>("incore:"), 0});
    argv.push_back(QENG_ARGV_END);

    QEngState* st = nullptr;
    const int init = QEngRotateBase(argv.data(), &st);
    if (init == 1) {
        fuzzreach::mark();
        const std::size_t line = std::size_t(total);
        std::vector<unsigned char> image(data + 16, data + size);
        const std::size_t lines = image.size() / line;
        // Every call either takes input or delivers output, so this bound is generous.
        fuzzfeed::feed_raw(st, image, line, step, 4 * (lines + height + width) + 8);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
