// Fuzzes iccbase with the profile taken from memory ("icchandle"): the first byte chooses
// the image (bits 0-1 DeviceRGB, DeviceGray, DeviceCMYK or cielab; bit 2 16 bits; bit 3
// scanline interleave; bit 4 "nopcs:"; bit 5 "autoapply:"; bits 6-7 "fast:" when 1, the
// default precalculation when 3, else "precise:"), the rest is the profile. A 5 x 3 image
// with a mask part goes through whatever transform results. Seeds: make_iccbase_seeds.sh.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned mode = data[0];
    static const int colours[] = {QENG_COLOR_DEVICE_RGB, QENG_COLOR_DEVICE_GRAY, QENG_COLOR_DEVICE_CMYK,
                                  QENG_COLOR_CIELAB};
    static const unsigned channels[] = {3, 1, 4, 3};
    const unsigned bits = (mode & 4) ? 16 : 8;
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = channels[mode & 3];
    h.maskParts = 1;
    for (unsigned p = 0; p <= h.imageParts; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = 5;
    h.dims[1] = 3;
    h.interleave = (mode & 8) ? QENG_INTERLEAVE_SCANLINE : QENG_INTERLEAVE_PIXEL;
    h.photometry = colours[mode & 3];
    const int line = QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (line <= 0) return 0;
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    const void* profile = data + 1;
    const int profile_size = static_cast<int>(size - 1);
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0,
                                  QEngWord("icchandle:#v"), QEngWord(profile), 0, 0,
                                  QEngWord("iccsize:#i"), QEngWord(&profile_size), 0, 0};
    if (mode & 16) argv.insert(argv.end(), {QEngWord("nopcs:"), 0});
    if (mode & 32) argv.insert(argv.end(), {QEngWord("autoapply:"), 0});
    const unsigned precalc = mode >> 6;
    if (precalc == 1) argv.insert(argv.end(), {QEngWord("fast:"), 0});
    else if (precalc != 3) argv.insert(argv.end(), {QEngWord("precise:"), 0});
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName("iccbase", argv.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(static_cast<std::size_t>(line) * 3);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37 + mode);
        fuzzfeed::feed_by_line(st, image.data(), line, 3);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
