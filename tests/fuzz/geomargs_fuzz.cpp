// Fuzzes the arguments of rotate, shear and sheary on small headers, from a text of
// "key value" lines:
//   op rotate|shear|sheary     angle <text>     iangle <n>     fangle <real>
//   tangent <real>             bins <n>         background <n> bgcolor <n> ... (up to 4)
//   buffer <n>                 flag mask|nomask|lock|xyzzy|incore|fast
//   bits 1|8|16 (rotate; the shears take 8 and 16)   width 1..24   height 1..24
//   parts 1..3                 inmask 0|1 (the last part is a mask part)
// Init, the image made from the input's bytes in chunks of 5 lines, further calls with no
// input while output still comes (at most 64), end.
// Seeds: seeds/geomargs, one per road of rotate and form of the shears.
#include <cstddef>
#include <cstdint>
#include <algorithm>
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
#include "op_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    std::string op = "rotate";
    unsigned bits = 8, width = 9, height = 7, parts = 1, inmask = 0;
    fuzzinput::Words args;
    std::vector<QEngWord>& words = args.words;
    std::vector<QEngWord> colours;
    for (const auto& [key, rest, next] : fuzzinput::lines(std::string(reinterpret_cast<const char*>(data), size))) {
        if (key == "op") op = rest;
        else if (key == "bits") bits = unsigned(std::atoi(rest.c_str()));
        else if (key == "width") width = unsigned(std::atoi(rest.c_str()));
        else if (key == "height") height = unsigned(std::atoi(rest.c_str()));
        else if (key == "parts") parts = unsigned(std::atoi(rest.c_str()));
        else if (key == "inmask") inmask = unsigned(std::atoi(rest.c_str()));
        else if (key == "angle" && op == "rotate") args.string("angle:s", rest);
        else if (key == "angle") args.real("angle:f", rest);
        else if (key == "iangle") args.integer("iangle:i", rest);
        else if (key == "fangle") args.real("fangle:f", rest);
        else if (key == "tangent") args.real("tangent:f", rest);
        else if (key == "bins") args.integer("bins:i", rest);
        else if (key == "background") args.integer("background:i", rest);
        else if (key == "buffer") args.integer("buffer:i", rest);
        else if (key == "bgcolor" && colours.size() < 4) {
            args.ints.push_back(std::atoi(rest.c_str()));
            colours.push_back(QEngWord(&args.ints.back()));
        } else if (key == "flag" && (rest == "mask" || rest == "nomask" || rest == "lock" || rest == "xyzzy" ||
                                     rest == "incore" || rest == "fast")) {
            words.insert(words.end(), {args.text(rest + ":"), 0});
        }
    }
    if ((op != "rotate" && op != "shear" && op != "sheary") || (bits != 1 && bits != 8 && bits != 16) ||
        width < 1 || width > 24 || height < 1 || height > 24 || parts < 1 || parts > 3 || inmask > 1 ||
        inmask >= parts)
        return 0;
    if (!colours.empty()) {  // one value word a colour, then the end of the entry
        words.push_back(QEngWord("bgcolor:#i"));
        words.insert(words.end(), colours.begin(), colours.end());
        words.push_back(0);
    }
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    h.imageParts = parts - inmask;
    h.maskParts = inmask;
    for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    // A steep shear of a small page is a page of billions of rows: making it is no test of the
    // arguments, so outputs past 4 MiB are set up and ended without being made (one of 16 MiB
    // took seconds under the sanitizers, past the campaign's time-out on a loaded machine).
    auto output_fits = [](const QEngState* s) {
        const QEngHeaderStruct* o = s->outHeaders != nullptr ? s->outHeaders[0] : nullptr;
        if (o == nullptr || o->dimCount < 2) return true;
        std::uint64_t row = 0;
        for (unsigned p = 0; p < o->imageParts + o->maskParts + o->extraParts && p < QENG_HDR_MAX_PARTS; ++p)
            row += o->bytesPerLine[p];
        return row * o->dims[1] <= (std::uint64_t(1) << 22);
    };
    if (QEngCallInitByName(op.c_str(), words.data(), &st) == 1 && output_fits(st)) {
        fuzzreach::mark();
        std::vector<unsigned char> image(std::size_t(line) * height);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = size ? data[i % size] : 0;
        fuzzfeed::feed_copies(st, image, std::size_t(line), height, 5, 64);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
