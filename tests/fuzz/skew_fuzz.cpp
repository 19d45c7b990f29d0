// Both skew analyses on rasters of any bytes: binskewangle on framed 1-bit rasters in
// either ink, laid out as the pixr operation makes them (whole words, a pad in front of
// every chunk), skewangle on 1-, 8- and 16-bit grey ones, with arguments from the input.
// Each must give its record, or refuse, and read nothing past a line or a chunk.
//
// Input: byte 0 the operation (bit 0: 0 binskewangle, 1 skewangle), the photometry or depth
// (bits 1-2) and the interleave (bit 3); byte 1 the frame (low two bits: 0, 8, 32 or 5
// pixels) and the reduce factor (high bits: 1 << n, n up to 6); byte 2 cStep, byte 3
// lineStep, byte 4 pixelStep, byte 5 the threshold's high byte; then the width less one
// and the height less one (16-bit little-endian each, below 1600 and 700); then the lines'
// bytes, repeated to fill the lines.
// Seeds: seeds/skew, made by hand: a few text-like stripes at each depth.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 11 || size > 512 * 1024) return 0;
    if (!fuzzengine::ready()) return 0;
    const bool grey = (data[0] & 1) != 0;
    const unsigned sel = (data[0] >> 1) & 3;
    static const unsigned frames[] = {0, 8, 32, 5};
    const unsigned frame = grey ? 0 : frames[data[1] & 3];
    int reduce = 1 << ((data[1] >> 2) % 7);
    if ((data[1] >> 5) == 7) reduce = 3;
    int cstep = data[2] % 8, line_step = data[3] % 40, pixel_step = data[4] % 40,
        threshold = int(data[5]) << 8 | 0x80;
    const unsigned width = 1 + unsigned(data[6] | data[7] << 8) % 1600;
    const unsigned height = 1 + unsigned(data[8] | data[9] << 8) % 700;
    const uint8_t* px = data + 10;
    const size_t n = size - 10;

    QEngGenericHeader img{};
    auto* ih = reinterpret_cast<QEngHeaderStruct*>(&img);
    QEngInitGenericHeader(ih);
    img.imageParts = 1;
    img.dimCount = 2;
    img.dims[0] = width;
    img.dims[1] = height;
    static const unsigned depths[] = {1, 8, 16, 4};
    static const int photometries[] = {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_K_LINEAR, QENG_COLOR_SLUM,
                                       QENG_COLOR_RGB_LINEAR};
    img.bitsPerSample[0] = grey ? depths[sel] : 1;
    img.photometry = grey ? QENG_COLOR_GRAY_LINEAR : photometries[sel];
    img.interleave = (data[0] & 8) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    if (QEngHeaderFillInBytes(ih) <= 0) return 0;
    unsigned rows = height;
    size_t lead = 0;
    if (!grey) {
        img.type = QENG_HDR_TYPE_PIXR;
        img.dimCount = 4;
        img.dims[2] = frame;
        // As the pixr operation lays it out: lines of whole words, and a pad in front of
        // every chunk that brings the framed area to a word.
        lead = (frame / 8) % 4 != 0 ? 4 - (frame / 8) % 4 : 0;
        img.dims[3] = lead;
        img.alignment = 4;
        img.bytesPerLine[0] = (width + 2 * frame + 31) / 32 * 4;
        rows = height + 2 * frame;
    }
    const size_t line = img.bytesPerLine[0];
    if (line == 0) return 0;
    std::vector<unsigned char> image(line * rows);
    for (size_t k = 0; k < image.size(); ++k) image[k] = px[k % n];

    QEngHeaderStruct* inputs[2] = {ih, nullptr};
    std::vector<QEngWord> words;
    if (grey) {
        words = {QEngWord("cStep:i"), QEngWord(&cstep), 0, QEngWord("lineStep:i"), QEngWord(&line_step), 0,
                 QEngWord("pixelStep:i"), QEngWord(&pixel_step), 0};
        if (img.bitsPerSample[0] == 16) words.insert(words.end(), {QEngWord("threshold:i"), QEngWord(&threshold), 0});
    } else {
        words = {QEngWord("reduce:i"), QEngWord(&reduce), 0};
    }
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(grey ? "skewangle" : "binskewangle", words.data(), &st) == 1) {
        fuzzreach::mark();
        const unsigned step = 1 + data[4] % 97;
        for (unsigned at = 0, call = 0; call < 2000; ++call) {
            const unsigned count = at < rows ? std::min(step, rows - at) : 0;
            QEngChunk& ci = *st->inChunks[0];
            ci = QEngChunk{};
            // A chunk of its own size, so a read past it is seen.
            std::vector<unsigned char> chunk(lead, 0);
            if (count != 0)
                chunk.insert(chunk.end(), image.begin() + long(size_t(at) * line),
                             image.begin() + long(size_t(at + count) * line));
            ci.data = count != 0 ? chunk.data() : nullptr;
            ci.bytes = count != 0 ? int(chunk.size()) : 0;
            ci.lines = int(count);
            ci.flags = count != 0 && at + count >= rows ? QENG_CHUNK_LAST : 0;
            at += count;
            const int r = QEngCallProcess(st);
            ci = QEngChunk{};
            if (r != 1 && r != 2) break;
            const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) break;
            if (count == 0 && call > rows + 4) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
