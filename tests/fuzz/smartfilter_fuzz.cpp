// Fuzzes the filter texts of smartfilter and median and the box of unsharpmask, on small
// headers, from a text of "key value" lines:
//   op smartfilter|median|unsharpmask
//   filter <text>          a filter text (smartfilter takes several, median the last)
//   file                   every line after this one is a filter file, named as the
//                          next filter
//   omegatag <text>  method <text>  bias <n or real>  sigma <n>  separations <n> ...
//   kernal <w> <h> (w x h at most 4096)   window <x> <y> <w> <h>
//   bits 8|16   width 1..24   height 1..24   parts 1..3
//   tagged 1               an 8-bit tag plane whose values 1 and 2 are Function.Picture and
//                          Function.Text
// Init, the image made from the input's bytes in chunks of 5 lines, further calls with no
// input while output still comes (at most 64), end.
// Seeds: seeds/smartfilter, one per form of the filter language and per operation.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_io.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "op_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string op = "smartfilter";
    unsigned bits = 8, width = 9, height = 7, parts = 1, tagged = 0;
    fuzzinput::Words args;
    std::vector<QEngWord>& words = args.words;
    std::deque<int>& ints = args.ints;
    std::vector<std::string> filters;
    std::vector<int> sigma, separations;
    const std::string file_name = "/tmp/imgf_smartfilter_fuzz_" + std::to_string(getpid()) + ".txt";
    for (const auto& [key, rest, next] : fuzzinput::lines(input)) {
        if (key == "op") op = rest;
        else if (key == "bits") bits = unsigned(std::atoi(rest.c_str()));
        else if (key == "width") width = unsigned(std::atoi(rest.c_str()));
        else if (key == "height") height = unsigned(std::atoi(rest.c_str()));
        else if (key == "parts") parts = unsigned(std::atoi(rest.c_str()));
        else if (key == "tagged") tagged = unsigned(std::atoi(rest.c_str()));
        else if (key == "filter") filters.push_back(rest);
        else if (key == "file") {
            const std::string body = input.substr(next);
            std::ofstream(file_name, std::ios::binary) << body;
            filters.push_back(file_name);
            break;
        } else if (key == "omegatag") args.string("omegatag:s", rest);
        else if (key == "method") args.string("method:s", rest);
        else if (key == "sigma") sigma.push_back(std::atoi(rest.c_str()));
        else if (key == "separations") separations.push_back(std::atoi(rest.c_str()));
        else if (key == "bias" && op == "unsharpmask") args.real("bias:f", rest);
        else if (key == "bias") args.integer("bias:i", rest);
        else if (key == "kernal") {
            int kw = 0, kh = 0;
            std::istringstream(rest) >> kw >> kh;
            if (std::int64_t{kw} * kh > 4096) return 0;
            ints.push_back(kw);
            const QEngWord a = QEngWord(&ints.back());
            ints.push_back(kh);
            words.insert(words.end(), {QEngWord("kernal:ii"), a, QEngWord(&ints.back()), 0});
        } else if (key == "window") {
            std::istringstream v(rest);
            std::vector<QEngWord> entry = {QEngWord("window:wi")};
            for (int k = 0; k < 4; ++k) {
                int n = 0;
                v >> n;
                ints.push_back(n);
                entry.push_back(QEngWord(&ints.back()));
            }
            entry.push_back(0);
            words.insert(words.end(), entry.begin(), entry.end());
        }
    }
    if ((op != "smartfilter" && op != "median" && op != "unsharpmask") || (bits != 8 && bits != 16) || width < 1 ||
        width > 24 || height < 1 || height > 24 || parts < 1 || parts > 3 || tagged > 1 || sigma.size() > 36 ||
        separations.size() > 36)
        return 0;
    // A list's values are its words, up to the entry's end.
    if (op == "smartfilter" && !filters.empty()) {
        words.push_back(QEngWord("filter:#s"));
        for (const std::string& f : filters) words.push_back(args.text(f));
        words.push_back(0);
    } else if (op == "median" && !filters.empty()) {
        args.string("filter:s", filters.back());
    }
    for (auto [spec, list] : {std::pair<const char*, const std::vector<int>*>{"sigma:#i", &sigma},
                              std::pair<const char*, const std::vector<int>*>{"separations:#i", &separations}}) {
        if (list->empty()) continue;
        words.push_back(QEngWord(spec));
        for (const int& v : *list) words.push_back(QEngWord(&v));
        words.push_back(0);
    }
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    h.imageParts = parts;
    for (unsigned p = 0; p < parts; ++p) h.bitsPerSample[p] = bits;
    h.extraParts = tagged;
    if (tagged) h.bitsPerSample[parts] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;
    if (tagged) {
        std::string tags =
            "[ID]\nformat: internal\n\n[OmegaSegmentation]\nch0..val1: Function.Picture\nch0..val2: Function.Text\n\n[End]\n";
        QEngIO* io = QEngIO_Str(tags.data(), intptr_t(tags.size()));
        if (io == nullptr) return 0;
        QEHdrRead(io, &h.rest);
        io->close(io);
    }
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName(op.c_str(), words.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(std::size_t(line) * height);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = size ? data[i % size] : 0;
        fuzzfeed::feed_copies(st, image, std::size_t(line), height, 5, 64);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    std::remove(file_name.c_str());
    return 0;
}
