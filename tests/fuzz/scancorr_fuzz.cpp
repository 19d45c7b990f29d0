// Fuzzes the scan-correction operations (spot, despeckle, spice, hpf, smartscan): header,
// arguments and pixels from the input's bytes.
//   byte 0   operation (mod 5)
//   byte 1   width 1..48          byte 2   height 1..48
//   byte 3   bits 0-1 image parts (0 gives 1), bit 2 a mask part, bit 3 16-bit samples,
//            bit 4 pixel interleave, bits 5-6 header type (internal, extended, pixr,
//            pixel stream), bit 7 compressed
//   byte 4   lines a call (0: all)
//   bytes 5-12  signed argument values, read as each operation needs them
//   the rest  the pixels, repeated to fill the image (hpf's second image starts halfway)
// Init, the image in chunks, calls without input while output still comes, end.
// Seeds: seeds/scancorr, one per operation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

constexpr std::size_t head_bytes = 13;

// Feeds two inputs side by side, step lines a call each.
void feed_two(QEngState* st, unsigned char* a, unsigned char* b, std::size_t line_bytes, std::size_t lines,
              std::size_t step) {
    if (step == 0) step = lines;
    for (std::size_t y = 0, call = 0; call < 3 * lines + 4; ++call) {
        const std::size_t n = std::min(step, lines - y);
        for (int i = 0; i < 2; ++i) {
            QEngChunk& c = *st->inChunks[i];
            c = QEngChunk{};
            c.data = n != 0 ? (i == 0 ? a : b) + y * line_bytes : nullptr;
            c.bytes = int(n * line_bytes);
            c.lines = int(n);
            c.flags = y + n >= lines ? QENG_CHUNK_LAST : 0;
        }
        y += n;
        const int r = QEngCallProcess(st);
        for (int i = 0; i < 2; ++i) *st->inChunks[i] = QEngChunk{};
        if (r != 1 && r != 2) return;
        const QEngChunk* out = st->outChunks[0];
        if ((out->flags & QENG_CHUNK_LAST) != 0) return;
        if (y >= lines && n == 0) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < head_bytes || size > 8192) return 0;
    if (!fuzzengine::ready()) return 0;
    static const char* const names[] = {"spot", "despeckle", "spice", "hpf", "smartscan"};
    const int op = data[0] % 5;
    const unsigned width = data[1] % 48 + 1, height = data[2] % 48 + 1;
    const unsigned form = data[3];
    const unsigned parts = std::max(1u, form & 3);
    const bool mask = (form & 4) != 0, wide = (form & 8) != 0;
    const int types[] = {QENG_HDR_TYPE_INTERNAL, QENG_HDR_TYPE_IMAGE_EXT, QENG_HDR_TYPE_PIXR,
                         QENG_HDR_TYPE_PIXELSTREAM};
    const std::size_t step = data[4] % 16;
    const auto arg = [&](int k) { return int(static_cast<std::int8_t>(data[5 + k])); };

    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = types[(form >> 5) & 3];
    h.imageParts = parts;
    h.maskParts = mask ? 1 : 0;
    for (unsigned p = 0; p < parts + h.maskParts; ++p) h.bitsPerSample[p] = wide ? 16 : 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = (form & 16) != 0 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.compression = (form & 128) != 0 ? 1 : 0;
    h.photometry = op == 3 ? QENG_COLOR_CIELAB : parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;

    std::deque<int> ints;
    std::deque<double> reals;
    std::vector<QEngWord> words;
    auto add_int = [&](const char* spec, std::initializer_list<int> values) {
        words.push_back(QEngWord(spec));
        for (int v : values) {
            ints.push_back(v);
            words.push_back(QEngWord(&ints.back()));
        }
        words.push_back(0);
    };
    auto add_real = [&](const char* spec, std::initializer_list<double> values) {
        words.push_back(QEngWord(spec));
        for (double v : values) {
            reals.push_back(v);
            words.push_back(QEngWord(&reals.back()));
        }
        words.push_back(0);
    };
    switch (op) {
        case 0:  // spot
            if (arg(0) != 0) add_int("srect:ii", {arg(0) % 8, arg(1) % 8});
            if (arg(2) != 0) add_int("arect:ii", {arg(2) % 12, arg(3) % 12});
            if (arg(4) > 0)
                add_int("colorspot:#i", {arg(5), arg(6), arg(7) * 3});
            else if (arg(4) < -64)
                words.insert(words.end(), {QEngWord("blackspot:"), 0});
            if ((arg(7) & 1) != 0) words.insert(words.end(), {QEngWord("useaverage:"), 0});
            if ((arg(7) & 2) != 0) add_int("window:wi", {arg(6) % 50, arg(5) % 50, arg(4), arg(3)});
            break;
        case 1:  // despeckle
            add_int("size:i", {arg(0) % 9});
            if (arg(1) > 0) add_int("window:wi", {0, arg(2) % 50, 50, arg(3)});
            break;
        case 2:  // spice
            // Up to 30 lines of look-ahead: the tables stay small enough to fill every run.
            add_int("resolution:#i", {arg(0) % 48 == 0 ? 40 : arg(0) % 48, arg(1) == 0 ? 40 : arg(1)});
            add_real("ahead:#f", {arg(2) / 512.0});
            add_real("back:#f", {arg(3) / 64.0, 0.3});
            add_real("fraction:#f", {arg(4) / 100.0});
            add_real("background:f", {double(arg(5)) * 3});
            add_real("white:f", {arg(6) / 100.0});
            break;
        case 3:  // hpf
            if (arg(0) != 0) add_int("size:#i", {arg(0) % 16, arg(1) % 16, arg(2) % 16});
            if (arg(3) != 0) add_real("gain:#f", {arg(3) / 8.0});
            break;
        default:  // smartscan
            add_int("windowsize:i", {arg(0)});
            add_real("gammaillumadj:f", {arg(1) / 16.0});
            break;
    }
    QEngHeaderStruct* inputs[3] = {hs, op == 3 ? hs : nullptr, nullptr};
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});

    const std::size_t line_bytes = std::size_t(line), total = line_bytes * height;
    const uint8_t* pixels = data + head_bytes;
    const std::size_t count = size - head_bytes;
    std::vector<unsigned char> first(total), second(total);
    for (std::size_t i = 0; i < total; ++i) {
        first[i] = count != 0 ? pixels[i % count] : 0;
        second[i] = count != 0 ? pixels[(i + count / 2) % count] : 0;
    }
    QEngState* st = nullptr;
    if (QEngCallInitByName(names[op], words.data(), &st) == 1) {
        fuzzreach::mark();
        if (op == 3)
            feed_two(st, first.data(), second.data(), line_bytes, height, step);
        else
            fuzzfeed::feed(st, first.data(), line_bytes, height, step);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
