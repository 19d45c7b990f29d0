// The scale front end and the scalers behind it on arbitrary headers, arguments and chunks:
// every depth and interleave, factor, window and exact-size requests, every interpolator of
// spscale and bin counts good and bad. The first 16 bytes give the header fields and the
// request (below), the rest the image's lines, cut into chunks of the given line count; the
// last chunk may be short, which the scaler must refuse. Input sides stay below 100,
// factors at most 3 and windows bounded, so a run stays small. Seeds: seeds/scale,
// written by make_scale_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"

namespace {

const unsigned depths[] = {1, 2, 4, 8, 16, 3, 8, 16};
const char* const shapes[] = {"near:", "linear:", "cosine:", "sharp:", "soft:", "average:", "rescon:", "bicubic:"};
const char* const methods[] = {"mmx", "fast", "mmx-fast", "sse2-cust", "MMX-x-FAST", "", "-", "nothing"};

QEngWord word(const void* p) { return reinterpret_cast<QEngWord>(p); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 16 || size > (1u << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    // 0 depth, 1 bit 0 pixel interleave / bits 1-2 parts - 1 / bit 3 last part of another
    // depth / bit 4 build-map photometry, 2-3 width, 4-5 height, 6 size request (bits 0-1:
    // factor, afactor, window, awindow; bit 2 lessthan; bit 3 greaterthan; bit 4 subsample:;
    // bit 5 omega:; bit 6 method; bit 7 goes to spscale directly), 7-8 x and y (factors in
    // 32nds, window sides in pixels), 9 shape (bits 0-2, bit 3 none) and method (bits 4-6),
    // 10 lines per chunk, 11 bins power (0: none given; 7: 24), 12 alignment power, 13 bit 0
    // lines a byte short, 14-15 reserved.
    const unsigned depth = depths[data[0] % 8];
    const bool pixel = data[1] & 1;
    const unsigned parts = 1 + (data[1] >> 1) % 4;
    const unsigned width = 1u + (data[2] | (data[3] << 8)) % 99;
    const unsigned height = 1u + (data[4] | (data[5] << 8)) % 99;
    const unsigned step = 1 + data[10] % 40;

    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = parts;
    for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = depth;
    if (data[1] & 8) h.bitsPerSample[parts - 1] = depths[(data[0] / 8) % 8];
    if (data[1] & 16) h.photometry = 11;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.alignment = (data[12] % 4) == 0 ? 0 : 1u << (data[12] % 4);
    if (QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h)) < 0) return 0;
    if (data[13] & 1) h.bytesPerLine[0] = h.bytesPerLine[0] / 2;  // lines too short for their pixels
    const int total = QEngHeaderGetTotalBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (total <= 0) return 0;

    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    const unsigned request = data[6];
    double fx = (1 + data[7] % 96) / 32.0, fy = (1 + data[8] % 96) / 32.0;
    int box[2] = {int(data[7]) - 8, int(data[8]) - 8};
    int bins = data[11] % 8 == 7 ? 24 : 1 << (data[11] % 8);
    // A window with no side above 0 bounds nothing: its output is 16,777,215 pixels wide,
    // which is what the request means and no small run; "lessthan:" holds it to the input.
    if (request % 4 == 2 && box[0] <= 0 && box[1] <= 0 && !(request & 4)) return 0;
    std::vector<QEngWord> argv = {word("input:h"), word(inputs), 0};
    switch (request % 4) {
        case 0: argv.insert(argv.end(), {word("factor:f"), word(&fx), 0}); break;
        case 1: argv.insert(argv.end(), {word("afactor:ff"), word(&fx), word(&fy), 0}); break;
        case 2: argv.insert(argv.end(), {word("window:ii"), word(&box[0]), word(&box[1]), 0}); break;
        default: argv.insert(argv.end(), {word("awindow:ii"), word(&box[0]), word(&box[1]), 0}); break;
    }
    if (request & 4) argv.insert(argv.end(), {word("lessthan:"), 0});
    if (request & 8) argv.insert(argv.end(), {word("greaterthan:"), 0});
    const bool direct = request & 128;
    if ((request & 16) && !direct) argv.insert(argv.end(), {word("subsample:"), 0});
    if (request & 32) argv.insert(argv.end(), {word("omega:"), 0});
    if ((request & 64) && !direct) argv.insert(argv.end(), {word("method:s"), word(methods[(data[9] >> 4) % 8]), 0});
    if (!(data[9] & 8) && !(direct && data[9] % 8 == 7)) argv.insert(argv.end(), {word(shapes[data[9] % 8]), 0});
    if (data[11] % 8 != 0) argv.insert(argv.end(), {word("bins:i"), word(&bins), 0});
    argv.push_back(QENG_ARGV_END);

    QEngState* st = nullptr;
    const int init = QEngCallInitByName(direct ? "spscale" : "scale", argv.data(), &st);
    if (init == 1) {
        fuzzreach::mark();
        const std::size_t line = std::size_t(total);
        std::vector<unsigned char> image(data + 16, data + size);
        const std::size_t lines = image.size() / line;
        // Every call takes input or delivers output, so this bound is generous.
        fuzzfeed::RawFeed how;
        how.clear_output = true;
        how.stop_when_idle = true;
        fuzzfeed::feed_raw(st, image, line, step, 4 * (lines + height) + 8, how);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
