// Fuzzes ccinfo over a 1-bit pixr page whose geometry and arguments come from the input:
//   byte 0  bit 0 "four:", bit 1 "runs:", bit 2 a window (bytes 6-9), bit 3 "minwidth:"
//           (byte 10), bit 4 "minheight:" (byte 11), bit 5 the text report (to /dev/null),
//           bit 6 "eight:" too, bit 7 four more bytes of pad (not below the alignment:
//           refused)
//   bytes 1-2  width - 1 (low ten bits), byte 3 height - 1, byte 4 frame (0 to 47),
//   byte 5 lines a call (low six bits: 1 to 63, 0 whole) and the pad (high two bits)
//   the rest are the framed rows' bytes, repeated to fill the page (frame included).
// Init, the lines fed (the last chunk marked), each chunk a buffer of its own with the pad
// in front of its lines as the pixr operation lays them, calls until the output ends, end.
// Seeds: seeds/ccinfo.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 13 || size > 65536) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned flags = data[0];
    const unsigned width = 1 + ((data[1] | unsigned(data[2]) << 8) & 0x3ffu), height = 1 + data[3];
    const unsigned frame = data[4] % 48, feed = data[5] % 64;
    const std::size_t pad = (data[5] >> 6) + ((flags & 128) != 0 ? 4 : 0);
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_PIXR;
    h.imageParts = 1;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.bitsPerSample[0] = 1;
    h.dimCount = 4;
    h.dims[0] = width;
    h.dims[1] = height;
    h.dims[2] = frame;
    h.dims[3] = std::uint32_t(pad);
    h.alignment = 4;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.bytesPerLine[0] = (width + 2 * frame + 31) / 32 * 4;
    const std::size_t line = h.bytesPerLine[0], lines = height + 2 * std::size_t(frame);
    std::vector<unsigned char> rows(line * lines);
    const std::size_t given = std::min(size - 12, rows.size());
    std::copy(data + 12, data + 12 + given, rows.begin());
    for (std::size_t have = given; have > 0 && have < rows.size(); have *= 2)
        std::copy_n(rows.begin(), std::min(have, rows.size() - have), rows.begin() + std::ptrdiff_t(have));

    int window[4] = {int(data[6]) - 16, int(data[7]) - 16, int(data[8]) * 4, int(data[9])};
    int min_w = int(data[10]) - 8, min_h = int(data[11]) - 8;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words;
    if (flags & 1) words.insert(words.end(), {QEngWord("four:"), 0});
    if (flags & 64) words.insert(words.end(), {QEngWord("eight:"), 0});
    if (flags & 2) words.insert(words.end(), {QEngWord("runs:"), 0});
    if (flags & 4) words.insert(words.end(), {QEngWord("window:wi"), QEngWord(window), 0});
    if (flags & 8) words.insert(words.end(), {QEngWord("minwidth:i"), QEngWord(&min_w), 0});
    if (flags & 16) words.insert(words.end(), {QEngWord("minheight:i"), QEngWord(&min_h), 0});
    if (flags & 32) words.insert(words.end(), {QEngWord("file:s"), QEngWord("/dev/null"), 0});
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName("ccinfo", words.data(), &st) == 1) {
        fuzzreach::mark();
        const std::size_t step = feed == 0 ? lines : feed;
        for (std::size_t y = 0, call = 0; call < 4 * lines + 64; ++call) {
            const std::size_t n = std::min<std::size_t>(step, lines - y);
            QEngChunk& ci = *st->inChunks[0];
            ci = QEngChunk{};
            // A chunk of its own size, so a read past it or one that misses the pad is seen.
            std::vector<unsigned char> chunk(pad, 0);
            chunk.insert(chunk.end(), rows.begin() + std::ptrdiff_t(y * line),
                         rows.begin() + std::ptrdiff_t((y + n) * line));
            ci.data = n != 0 ? chunk.data() : nullptr;
            ci.bytes = n != 0 ? int(chunk.size()) : 0;
            ci.lines = int(n);
            ci.flags = y + n >= lines ? QENG_CHUNK_LAST : 0;
            y += n;
            const int r = QEngCallProcess(st);
            ci = QEngChunk{};
            if (r != 1 && r != 2) break;
            const QEngChunk* out = st->outChunks != nullptr && st->numOutputs > 0 ? st->outChunks[0] : nullptr;
            if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) break;
            if (y >= lines && (flags & 32) != 0) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
