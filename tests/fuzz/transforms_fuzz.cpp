// Fuzzes fft and wavelet over an image whose size, depth, arguments and "Wavelet" header
// section come from the input: a text of "key value" lines up to a line "pixels", after
// which the bytes are the image's lines (short lines padded with zeros):
//   op <fft|wavelet>           size <w h>  (each 1 to 2100, 16384 samples at most)
//   depth <bits> (0 to 64)
//   flag <specifier>           a flag argument, such as "sqrt:" or "inverse:"
//   int <specifier> <value>    an integer argument, such as "levels:i"
//   real <specifier> <value>   a real argument ("iscale:f", "oscale:f")
//   field <name> <text>        a field of the input header's "Wavelet" section
//   feed <n>                   lines a call (1 to 16)
// Init, the lines fed a few at a time (the last chunk marked), calls until the output ends,
// end.
// Seeds: seeds/transforms, made by make_transforms_seeds.py.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "op_input.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace {

// The specifiers the two operations take, so that a fuzzed word never names a code the
// argument parser would read a value for that is not there.
const char* const flag_specs[] = {"complexin:", "nomagnitude:", "log:",      "sqrt:",     "optimize:",
                                  "fourier:",   "inverse:",     "notransform:", "direct:", "blocks:",
                                  "dct:",       "unsigned:",    "verbose:"};
const char* const int_specs[] = {"dimensions:i", "maxvalue:i", "levels:i", "precision:i",
                                 "coefficients:i", "filterbank:i", "gain:i"};
const char* const real_specs[] = {"iscale:f", "oscale:f"};

template <std::size_t N>
const char* known(const char* const (&specs)[N], const std::string& word) {
    for (const char* s : specs)
        if (word == s) return s;
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    if (!fuzzengine::ready()) return 0;
    fuzzinput::Split input = fuzzinput::split(data, size, "pixels\n");
    std::vector<unsigned char>& pixels = input.tail;
    std::string op = "fft";
    unsigned width = 8, height = 8, depth = 8, feed = 1;
    std::vector<std::pair<std::string, std::string>> fields;
    fuzzinput::Words args;
    std::vector<QEngWord>& words = args.words;
    for (auto& [key, rest, next] : fuzzinput::lines(input.head)) {
        const std::string a = fuzzinput::take_word(rest);  // "int levels:i 3": a word, then its value
        if (key == "op") {
            op = a == "wavelet" ? "wavelet" : "fft";
        } else if (key == "size") {
            width = unsigned(std::atoi(a.c_str()));
            height = unsigned(std::atoi(rest.c_str()));
        } else if (key == "depth") {
            depth = unsigned(std::atoi(a.c_str()));
        } else if (key == "feed") {
            feed = unsigned(std::atoi(a.c_str()));
        } else if (key == "flag") {
            if (const char* s = known(flag_specs, a)) args.flag(s);
        } else if (key == "int") {
            if (const char* s = known(int_specs, a)) args.integer(s, rest);
        } else if (key == "real") {
            if (const char* s = known(real_specs, a)) args.real(s, rest);
        } else if (key == "field" && fields.size() < 8) {
            fields.emplace_back(a, rest);
        }
    }
    if (width < 1 || width > 2100 || height < 1 || height > 2100 || width * height > 16384 || depth > 64 || feed < 1 || feed > 16) return 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = depth;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    if (QEngHeaderFillInBytes(hs) < 0) return 0;
    for (const auto& [name, text] : fields) h.rest = QEHdrSetHeaderParam(h.rest, "Wavelet", name.c_str(), text.c_str());
    const std::size_t line = std::size_t(h.bytesPerLine[0]);
    pixels.resize(line * height, 0);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    // Images of at most 16384 samples of up to 64 bits.
    if (QEngCallInitByName(op.c_str(), words.data(), &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed_with_slack(st, pixels.data(), line, height, feed, 140);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
