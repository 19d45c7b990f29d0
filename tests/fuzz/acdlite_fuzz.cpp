// Fuzzes the currency detection operation with a page made from the input:
//   bytes 0-1   width - 1 (mod 512)        bytes 2-3   height - 1 (mod 512)
//   bytes 4-5   resolution (signed, little-endian: 0 and below are refused)
//   byte 6      photometry: rgbLinear, cielab, grayLinear, BGR, unknown (mod 5)
//   byte 7      interleave code (mod 4)    byte 8      image parts 3, 1 or 4 (mod 3)
//   byte 9      mask parts (low 2 bits), extra parts (next 2 bits), bottom-up (bit 4)
//   byte 10     the stand-in detectors: bit 0 a find on the working line of bits 2-7,
//               bit 1 a find of the template search
//   byte 11     lines fed a call - 1 (mod 16)
//   the rest    the pixels, repeated to fill the page (all 255 when none are given)
// Working copies past 1024 pixels a side are skipped, so a run stays short. The line
// analysis runs on every working line. What leaves must be the page itself, or (after a
// find of the detectors or of the stand-ins) the page with image samples cleared and
// nothing else changed; anything else traps.
// Built once more as acdlite_synthetic (acdlite_synthetic_fuzz.cpp) with the synthetic mark
// grids and note samples loaded, so that the mark verification and the template search,
// inactive with the shipped table, run to their correlations on random pages.
// Seeds: seeds/acdlite, written by hand in this layout (a clean page, a stamped page in
// each interleave, a bottom-up one, a failing one, and refusals), and drawn constellations
// cut to at most 512 x 512 by tests/imgforge/enhance/acd_pages.py seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "enhance/acd.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#ifdef ACDLITE_FUZZ_SYNTHETIC
#include "acd_synthetic.h"
#endif

namespace acd = imgforge::enhance::acd;

namespace {

struct Finds {
    explicit Finds(const acd::testing::Finds& f) { acd::testing::set_finds(f); }
    ~Finds() { acd::testing::set_finds({}); }
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 12 || size > 1 << 20) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned width = 1 + (unsigned(data[0] | data[1] << 8) % 512);
    const unsigned height = 1 + (unsigned(data[2] | data[3] << 8) % 512);
    int resolution = int(std::int16_t(std::uint16_t(data[4] | data[5] << 8)));
    static const int photometries[] = {QENG_COLOR_RGB_LINEAR, QENG_COLOR_CIELAB, QENG_COLOR_GRAY_LINEAR,
                                       QENG_COLOR_BGR, 77};
    const unsigned image_parts = data[8] % 3 == 0 ? 3 : data[8] % 3 == 1 ? 1 : 4;
    const unsigned mask = data[9] & 3, extra = (data[9] >> 2) & 3;
    const bool flip = (data[9] & 16) != 0;
    if (resolution >= 1 && double(std::max(width, height)) * 100.0 / resolution > 1024) return 0;

    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = image_parts;
    h.maskParts = mask;
    h.extraParts = extra;
    for (unsigned p = 0; p < image_parts + mask + extra; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = int(data[7] % 4);
    h.photometry = photometries[data[6] % 5];
    if (QEngHeaderFillInBytes(hs) < 0) return 0;
    if (flip) h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "orientation", "LRBT");
    const int line = QEngHeaderGetTotalBytes(hs);
    if (line <= 0) {
        QEHdrFree(h.rest);
        return 0;
    }

    std::vector<unsigned char> page(std::size_t(line) * height, 255);
    const std::size_t given = size - 12;
    for (std::size_t k = 0; given != 0 && k < page.size(); ++k) page[k] = data[12 + k % given];

#ifdef ACDLITE_FUZZ_SYNTHETIC
    acd::testing::set_data(&acdsynthetic::data());
#endif
    const bool find = (data[10] & 1) != 0, template_find = (data[10] & 2) != 0;
    Finds finds(acd::testing::Finds{find ? data[10] >> 2 : -1, template_find});
    QEngHeaderStruct* headers[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(headers), 0,
                                  QEngWord("resolution:i"), QEngWord(&resolution), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::vector<unsigned char> out;
    if (QEngCallInitByName("acdlite", argv.data(), &st) == 1) {
        fuzzreach::mark();
        const std::size_t per = 1 + data[11] % 16;
        std::vector<unsigned char> chunk;
        int r = 1;
        // Input then output: at most a call per line each way, and a few more.
        for (std::size_t at = 0, calls = 0; r == 1 && calls < 2 * std::size_t(height) + 8; ++calls) {
            QEngChunk* in = st->inChunks[0];
            *in = QEngChunk{};
            const std::size_t n = at < height ? std::min<std::size_t>(per, height - at) : 0;
            chunk.assign(page.begin() + std::ptrdiff_t(at * std::size_t(line)),
                         page.begin() + std::ptrdiff_t((at + n) * std::size_t(line)));
            in->data = chunk.empty() ? nullptr : chunk.data();
            in->bytes = int(chunk.size());
            in->lines = int(n);
            in->flags = at + n >= height ? QENG_CHUNK_LAST : 0;
            at += n;
            r = QEngCallProcess(st);
            const QEngChunk* o = st->outChunks[0];
            if (r == 1 && o->bytes > 0) out.insert(out.end(), o->data, o->data + o->bytes);
            if (r == 1 && at >= height && o->bytes == 0 && out.size() >= page.size()) break;
        }
        // A page leaves whole or not at all: as it came, or with image samples cleared.
        if (!out.empty()) {
            if (out.size() != page.size()) __builtin_trap();
            for (std::size_t k = 0; k < page.size(); ++k)
                if ((out[k] & ~page[k]) != 0) __builtin_trap();
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
