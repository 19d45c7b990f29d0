// Fuzzes cspace with a header and arguments read from the input, a text of "key value"
// lines:
//   space <keyword>    the photometry ("BuildMap" with "map <spec>" and "model <keyword>")
//   bits 1..32         pixel 0|1 (interleave)      width 1..16     mask 0..2     extra 0..1
//   out <keyword>      operator <keyword>          auto <keyword> (repeatable)
//   levels <spec>      levels:s text               bias <n>
//   flag precise|quick|expert|debug                white <keyword> (inwhite), gamma <real> (outgamma)
// Init, two chunks of a small image made from the input's bytes, end.
// Seeds: seeds/cspace, the plans of cspace_test.cpp's table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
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
#include "op_input.h"

// Each run makes one pass: the text fills a header and an argument list, the header's sizes are
// checked and completed, and only then is cspace initialized and fed six lines in two chunks. The
// header lives on this stack frame, but its parameter list h.rest is released by hand, so every
// return after the parsing loop frees it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    unsigned bits = 8, width = 7, mask = 0, extra = 0;
    bool pixel = false;
    fuzzinput::Words args;
    std::vector<QEngWord>& words = args.words;
    std::vector<QEngWord> autos;
    // For a repeated scalar key the last line wins. Keys that match no branch are skipped, and so
    // is a ninth auto line.
    for (const auto& [key, rest, next] : fuzzinput::lines(std::string(reinterpret_cast<const char*>(data), size))) {
        if (key == "space") h.photometry = QEngStr2Clr(rest.c_str());
        else if (key == "bits") bits = unsigned(std::atoi(rest.c_str()));
        else if (key == "pixel") pixel = rest != "0";
        else if (key == "width") width = unsigned(std::atoi(rest.c_str()));
        else if (key == "mask") mask = unsigned(std::atoi(rest.c_str()));
        else if (key == "extra") extra = unsigned(std::atoi(rest.c_str()));
        else if (key == "map" || key == "model")
            h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", key.c_str(), rest.c_str());
        else if (key == "out") args.string("outspace:s", rest);
        else if (key == "operator") args.string("operator:s", rest);
        else if (key == "levels") args.string("levels:s", rest);
        else if (key == "white") args.string("inwhite:#s", rest);
        else if (key == "auto" && autos.size() < 8) autos.push_back(args.text(rest));
        else if (key == "bias") args.integer("bias:i", rest);
        else if (key == "gamma") args.real("outgamma:f", rest);
        else if (key == "flag" && (rest == "precise" || rest == "quick" || rest == "expert" || rest == "debug"))
            words.insert(words.end(), {args.text(rest + ":"), 0});
    }
    // The casts to unsigned let one upper bound reject negatives too: "-1" becomes 4294967295.
    // Text that is no number reads as 0, which fails for bits and width but passes for mask and
    // extra.
    if (bits < 1 || bits > 32 || width < 1 || width > 16 || mask > 2 || extra > 1) {
        QEHdrFree(h.rest);
        return 0;
    }
    // The auto lines may be scattered through the input, but the argument needs its values side by
    // side and closed by a 0, so they are joined here.
    if (!autos.empty()) {
        words.push_back(QEngWord("auto:#s"));
        words.insert(words.end(), autos.begin(), autos.end());
        words.push_back(0);
    }
    const int parts = h.photometry == QENG_COLOR_BUILD_MAP ? 1 : QEngGetImageParts(h.photometry);
    // A count outside 1 to 4 becomes 3, so the loop below fills at most 4 + 2 + 1 = 7 depths.
    h.imageParts = unsigned(parts > 0 && parts <= 4 ? parts : 3);
    h.maskParts = mask;
    h.extraParts = extra;
    for (unsigned p = 0; p < h.imageParts + mask + extra; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = 6;
    h.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    // Comes after the parts, depths, dimensions and interleave are set; a result of 0 or less
    // skips the operation.
    const int line = QEngHeaderFillInBytes(hs);
    if (line > 0) {
        QEngHeaderStruct* inputs[2] = {hs, nullptr};
        // The end marker must be the last word, so nothing may be appended after this.
        words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
        QEngState* st = nullptr;
        if (QEngCallInitByName("cspace", words.data(), &st) == 1) {
            fuzzreach::mark();
            std::vector<unsigned char> image(std::size_t(line) * 6);
            // The input repeats to fill the image; empty input gives zeros and avoids a modulo by
            // 0.
            for (std::size_t i = 0; i < image.size(); ++i) image[i] = size ? data[i % size] : 0;
            for (int half = 0; half < 2; ++half) {
                std::vector<unsigned char> rows(image.begin() + half * 3 * line, image.begin() + (half + 1) * 3 * line);
                QEngChunk* in = st->inChunks[0];
                *in = QEngChunk{};
                in->data = rows.data();
                in->bytes = int(rows.size());
                in->lines = 3;
                in->flags = half == 1 ? QENG_CHUNK_LAST : 0;
                if (QEngCallProcess(st) != 1) break;
            }
        }
        // Also reached when init fails but has set a state, or when a chunk fails.
        if (st != nullptr) QEngCallEnd(st);
    }
    QEHdrFree(h.rest);
    return 0;
}
