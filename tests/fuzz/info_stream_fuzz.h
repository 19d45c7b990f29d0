// The fuzz targets of operations that take rectangles from INFO records (crop, fill): the
// field texts of the INFO header, its record length, the window field's name, a window
// argument beside it and the records themselves come from the input, a text of "key value"
// lines up to a line "records", after which the bytes are the INFO stream:
//   field <text>        the next "field-N" text (at most 8)
//   record <n>          bytes of one record (1 to 256)
//   fieldname <text>    window <x y w h>    fwindow <x y w h>    infofirst 0|1
//   width 1..40         height 1..40        bits <the target's depths>
//   outside 1           (targets that take the flag)
// Init with the image and the INFO stream, the image in chunks of 3 lines beside the
// records in the second call, end.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "op_input.h"

namespace infofuzz {

// The operation a target drives, and what it takes beside the records.
struct Target {
    const char* op;
    const char* field_arg;               // the argument that names the window field
    std::initializer_list<unsigned> depths;  // of the image
    bool outside = false;                // the key "outside" gives the flag
};

inline int run(const Target& target, const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    const fuzzinput::Split input = fuzzinput::split(data, size, "records\n");
    const std::vector<unsigned char>& records = input.tail;
    std::vector<std::string> fields;
    unsigned record = 16, width = 12, height = 9, bits = 8;
    bool info_first = false;
    std::deque<std::array<int, 4>> windows;
    std::deque<std::array<double, 4>> fwindows;
    fuzzinput::Words args;
    std::vector<QEngWord>& words = args.words;
    for (const auto& [key, rest, next] : fuzzinput::lines(input.head)) {
        if (key == "field" && fields.size() < 8) fields.push_back(rest);
        else if (key == "record") record = unsigned(std::atoi(rest.c_str()));
        else if (key == "width") width = unsigned(std::atoi(rest.c_str()));
        else if (key == "height") height = unsigned(std::atoi(rest.c_str()));
        else if (key == "bits") bits = unsigned(std::atoi(rest.c_str()));
        else if (key == "infofirst") info_first = rest == "1";
        else if (key == "fieldname") args.string(target.field_arg, rest);
        else if (key == "outside" && target.outside) {
            if (rest == "1") args.flag("outside:");
        } else if (key == "window" || key == "fwindow") {
            std::istringstream v(rest);
            if (key == "window") {
                windows.push_back({0, 0, 0, 0});
                for (int& x : windows.back()) v >> x;
                words.insert(words.end(), {QEngWord("window:wi"), QEngWord(windows.back().data()), 0});
            } else {
                fwindows.push_back({0, 0, 0, 0});
                for (double& x : fwindows.back()) v >> x;
                words.insert(words.end(), {QEngWord("fwindow:wf"), QEngWord(fwindows.back().data()), 0});
            }
        }
    }
    if (record < 1 || record > 256 || width < 1 || width > 40 || height < 1 || height > 40 ||
        std::find(target.depths.begin(), target.depths.end(), bits) == target.depths.end())
        return 0;
    QEngGenericHeader img{}, info{};
    auto* ih = reinterpret_cast<QEngHeaderStruct*>(&img);
    auto* fh = reinterpret_cast<QEngHeaderStruct*>(&info);
    QEngInitGenericHeader(ih);
    img.type = QENG_HDR_TYPE_INTERNAL;
    img.imageParts = 1;
    img.bitsPerSample[0] = bits;
    img.dimCount = 2;
    img.dims[0] = width;
    img.dims[1] = height;
    img.interleave = QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(ih);
    QEngInitGenericHeader(fh);
    info.type = QENG_HDR_TYPE_INFO;
    info.dimCount = 2;
    info.dims[1] = 1;
    info.bytesPerLine[0] = record;
    for (std::size_t k = 0; k < fields.size(); ++k)
        info.rest = QEHdrSetHeaderParam(info.rest, "Info", ("field-" + std::to_string(k)).c_str(), fields[k].c_str());
    if (line > 0) {
        QEngHeaderStruct* inputs[3] = {info_first ? fh : ih, info_first ? ih : fh, nullptr};
        words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
        QEngState* st = nullptr;
        if (QEngCallInitByName(target.op, words.data(), &st) == 1) {
            fuzzreach::mark();
            const unsigned ii = info_first ? 0 : 1, im = 1 - ii;
            const std::vector<unsigned char> image(std::size_t(line) * height, 0x5a);
            const std::size_t whole = records.size() / record * record;
            fuzzfeed::feed_beside_records(st, im, ii, image, std::size_t(line), height,
                                          {records.begin(), records.begin() + long(whole)}, record);
        }
        if (st != nullptr) QEngCallEnd(st);
    }
    QEHdrFree(info.rest);
    return 0;
}

}  // namespace infofuzz
