// Fuzzes aicinfo and aicinfo_binary over a raster whose header comes from the input:
//   byte 0  bit 0 aicinfo_binary, bit 1 512 square (else 256), bit 2 "tight", bit 3
//           "mapped", bit 4 a border (byte 3 / 64), bit 5 pixel interleave, bit 6 compressed,
//           bit 7 a width that differs from the height
//   byte 1  image parts (low nibble, 0 to 15) and mask parts (high nibble, 0 to 3)
//   byte 2  lines a call (1 to 64, 0 whole)
//   then per part its depth and a signed change of its line bytes; the rest are the
//   samples, repeated to fill the image.
// Init, the lines fed (the last chunk marked), calls until the output ends, end.
// Seeds: seeds/aicinfo, made by make_aicinfo_seeds.py.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 65536) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned flags = data[0], images = data[1] & 0xfu, masks = (data[1] >> 4) & 0x3u;
    const unsigned feed = std::min<unsigned>(data[2], 64);
    const unsigned parts = images + masks;
    std::size_t at = 4;
    if (size < at + 2 * parts) return 0;
    const unsigned side = (flags & 2) != 0 ? 512 : 256;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = images;
    h.maskParts = masks;
    h.dimCount = 2;
    h.dims[0] = (flags & 0x80) != 0 ? side + 8 : side;
    h.dims[1] = side;
    h.interleave = (flags & 0x20) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.compression = (flags & 0x40) != 0 ? QENG_COMP_DEFLATE : 0;
    std::size_t line = 0;
    for (unsigned p = 0; p < parts; ++p) {
        const unsigned depth = std::clamp<unsigned>(data[at + 2 * p], 1, 32);
        const int change = int(static_cast<int8_t>(data[at + 2 * p + 1]));
        h.bitsPerSample[p] = depth;
        const long natural = long((std::size_t(h.dims[0]) * depth + 7) / 8);
        h.bytesPerLine[p] = unsigned(std::max(1L, natural + change));
        line += h.bytesPerLine[p];
    }
    at += 2 * parts;
    // An image of at most 512 lines of 36 parts of 32 bits.
    std::vector<unsigned char> rows(std::max<std::size_t>(line, 1) * side);
    const std::size_t given = std::min(size - at, rows.size());
    std::copy(data + at, data + at + given, rows.begin());
    for (std::size_t have = given; have > 0 && have < rows.size(); have *= 2)
        std::copy_n(rows.begin(), std::min(have, rows.size() - have), rows.begin() + std::ptrdiff_t(have));
    double border = data[3] / 64.0;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words;
    if (flags & 4) words.insert(words.end(), {QEngWord("tight:"), 0});
    if (flags & 8) words.insert(words.end(), {QEngWord("mapped:"), 0});
    if (flags & 16) words.insert(words.end(), {QEngWord("border:f"), QEngWord(&border), 0});
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    const char* op = (flags & 1) != 0 ? "aicinfo_binary" : "aicinfo";
    if (QEngCallInitByName(op, words.data(), &st) == 1) {
        fuzzreach::mark();
        const std::size_t step = feed == 0 ? side : feed;
        fuzzfeed::feed_with_slack(st, rows.data(), line, side, step, 4, 1100);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
