// Fuzzes the platen analysis on small pages made from the input:
//   byte 0, 1  width and height, 8 + value % 89 (so up to 96 x 96)
//   byte 2     bit 0 RGB (else grey), bit 1 pixel interleave, bits 2-7 the platen level
//   byte 3     noise amplitude (value % 32)
//   then       blobs of 6 bytes: x, y, width, height (each % the page's size), level,
//              and a turn (the blob is sheared by (value - 128) / 256 per row)
// and every byte after the blobs feeds the noise. The page is fed 5 lines a call.
// Seeds: seeds/plateninfo (an empty platen, two cards, blobs over the seed, a grey page).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned W = 8 + data[0] % 89, H = 8 + data[1] % 89;
    const bool rgb = (data[2] & 1) != 0, pixel = rgb && (data[2] & 2) != 0;
    const unsigned parts = rgb ? 3 : 1;
    const int platen = (data[2] >> 2) * 4, noise = data[3] % 32;
    std::vector<int> level(std::size_t(W) * H, platen);
    std::size_t at = 4;
    for (int blobs = 0; at + 6 <= size && blobs < 8; ++blobs, at += 6) {
        const unsigned x0 = data[at] % W, y0 = data[at + 1] % H, w = 1 + data[at + 2] % W, h = 1 + data[at + 3] % H;
        const int v = data[at + 4];
        const double shear = (int(data[at + 5]) - 128) / 256.0;
        for (unsigned y = y0; y < std::min(H, y0 + h); ++y) {
            const int shift = int(shear * double(y - y0));
            for (unsigned x = 0; x < w; ++x) {
                const long px = long(x0) + long(x) + shift;
                if (px >= 0 && px < long(W)) level[std::size_t(y) * W + std::size_t(px)] = v;
            }
        }
    }
    std::uint32_t lcg = 1;
    for (std::size_t k = at; k < size; ++k) lcg = lcg * 31 + data[k];

    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = W;
    h.dims[1] = H;
    h.photometry = rgb ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    if (pixel)
        h.bytesPerLine[0] = 3 * W;
    else
        for (unsigned p = 0; p < parts; ++p) h.bytesPerLine[p] = W;
    const std::size_t line = std::size_t(W) * parts;
    std::vector<unsigned char> rows(line * H);
    for (unsigned y = 0; y < H; ++y)
        for (unsigned x = 0; x < W; ++x)
            for (unsigned p = 0; p < parts; ++p) {
                lcg = lcg * 1103515245u + 12345u;
                const int n = noise == 0 ? 0 : int((lcg >> 16) % unsigned(2 * noise + 1)) - noise;
                const int v = std::clamp(level[std::size_t(y) * W + x] + n + int(p) * 9, 0, 255);
                const std::size_t i = pixel ? std::size_t(y) * line + std::size_t(x) * 3 + p
                                            : std::size_t(y) * line + std::size_t(p) * W + x;
                rows[i] = static_cast<unsigned char>(v);
            }
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    QEngWord words[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("plateninfo", words, &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed(st, rows.data(), line, H, 5);
    }
    if (st != nullptr) QEngAbsoluteCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
