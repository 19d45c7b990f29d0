// Fuzzes writeps and writepcl over images and arguments they were not made for. The first
// 16 bytes choose the run: byte 0 bit 0 writepcl (bit 1 its pseudo-black mode), else
// writeps; byte 1 the colour (an index into a list), byte 2 the bits a sample, byte 3 mask
// parts, bytes 4 and 5 width - 1 and height - 1 (at most 64 x 32), byte 6 the encoding,
// byte 7 the level, byte 8 flags (EPS, CIE-based, window, rotation, placement options),
// bytes 9 to 15 the numbers of the window, angle, position and size (signed, so negative
// and zero sizes come too). The rest are the pixels, repeated to fill the image. Output goes
// to /dev/null; every run must end without a crash or a leak. Seeds: make_printwriters_seeds.py.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

QEngWord w(const void* p) { return reinterpret_cast<QEngWord>(p); }

constexpr int colours[] = {QENG_COLOR_GRAY_LINEAR, QENG_COLOR_RGB_LINEAR, QENG_COLOR_CMYK_LINEAR, QENG_COLOR_CMY_LINEAR,
                           QENG_COLOR_CIELAB,      QENG_COLOR_XYZ,        QENG_COLOR_DEVICE_GRAY, QENG_COLOR_GEN_GRAY,
                           QENG_COLOR_SLUM,        QENG_COLOR_DEVICE_RGB, QENG_COLOR_YES_LINEAR,  QENG_COLOR_BUILD_MAP};
constexpr unsigned parts_of[] = {1, 3, 4, 3, 3, 3, 1, 1, 1, 3, 3, 1};
const char* const encodings[] = {"hex", "85", "lzw", "flate", "pack", "g3", "jpeg", "zip"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17 || size > (1u << 16) || !fuzzengine::ready()) return 0;
    const bool pcl = data[0] & 1;
    const unsigned c = data[1] % 12;
    const unsigned bits = 1u << (data[2] % 5);  // 1 to 16
    const unsigned masks = data[3] % 3;
    const unsigned width = data[4] % 64 + 1, height = data[5] % 32 + 1;
    const unsigned flags = data[8];
    const unsigned parts = parts_of[c] + masks;

    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts_of[c];
    h.maskParts = masks;
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = pcl && parts > 1 ? QENG_INTERLEAVE_SCANLINE : QENG_INTERLEAVE_PIXEL;
    h.photometry = colours[c];
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    std::size_t line = 0;
    for (unsigned i = 0; i < (h.interleave == QENG_INTERLEAVE_PIXEL ? 1u : parts); ++i) line += h.bytesPerLine[i];
    std::vector<std::uint8_t> rows(line * height);
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = data[16 + i % (size - 16)];
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};

    static const char* null_file = "/dev/null";
    std::vector<QEngWord> args;
    int level = data[7] % 4, resolution = data[9] * 4 - 200;
    QEngWin win{static_cast<std::int8_t>(data[9]), static_cast<std::int8_t>(data[10]), static_cast<std::int8_t>(data[11]),
                static_cast<std::int8_t>(data[12])};
    double angle = static_cast<std::int8_t>(data[13]) * 7.5, a = static_cast<std::int8_t>(data[14]) / 8.0,
           b = static_cast<std::int8_t>(data[15]) / 8.0;
    if (pcl) {
        args = {w("file:s"), w(null_file), 0, w("resolution:i"), w(&resolution), 0};
        if (data[0] & 2) args.insert(args.end(), {w("pseudoblack:"), 0});
    } else {
        args = {w("filename:s"), w(null_file), 0, w("encode:s"), w(encodings[data[6] % 8]), 0};
        if (level != 0) args.insert(args.end(), {w("level:i"), w(&level), 0});
        if (flags & 1) args.insert(args.end(), {w("eps:"), 0});
        if (flags & 2) args.insert(args.end(), {w("ciebased:"), 0});
        if (flags & 4) args.insert(args.end(), {w("window:wi"), w(&win), 0});
        if (flags & 8) args.insert(args.end(), {w("rotate:f"), w(&angle), 0});
        if (flags & 16) args.insert(args.end(), {w("position:ff"), w(&a), w(&b), 0});
        if (flags & 32) args.insert(args.end(), {w("size:ff"), w(&a), w(&b), 0});
        if (flags & 64) args.insert(args.end(), {w("scale:f"), w(&a), 0});
        if (flags & 128) args.insert(args.end(), {w("fit:ff"), w(&b), w(&a), 0, w("frame:"), 0, w("box:"), 0});
    }
    args.insert(args.end(), {w("input:h"), w(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    const int r = QEngCallInitByName(pcl ? "writepcl" : "writeps", args.data(), &st);
    if (r == 1) {
        fuzzreach::mark();
        const unsigned step = data[6] % 5 + 1;
        for (unsigned y = 0; y < height; y += step) {
            const unsigned n = std::min(step, height - y);
            QEngChunk& ch = *st->inChunks[0];
            ch = QEngChunk{};
            ch.data = rows.data() + y * line;
            ch.bytes = int(n * line);
            ch.lines = int(n);
            ch.flags = y + n >= height ? QENG_CHUNK_LAST : 0;
            if (QEngCallProcess(st) != 1) break;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
