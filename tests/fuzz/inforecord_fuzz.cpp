// Fuzzes the information records that the correctors read their settings from: tiletrc
// (grids, depths, tile curves and knot runs), tvcolor (the four controls), sigmafilter (the
// noise, sigma and centre-weight fields), trc (tables) and floyd (the edge fields). The
// input is a text of "key value" lines up to a line "records", after which the bytes are
// the record:
//   op tiletrc|tvcolor|sigmafilter|trc|floyd
//   field <text>        the next "field-N" description (at most 12)
//   record <n>          bytes of the record (1 to 32768); the bytes after "records" are
//                       cut or padded with zeros to it
//   names <a b c>       the operation's field-name list ("fieldname_trc" of tiletrc and trc)
//   simple 1            tiletrc's "simple"
//   width 1..40   height 1..40   parts 1|3   extra 0|1   bits 8|16   pixel 0|1
//   photometry <code>   infofirst 0|1
// Init with the image and the record, the image in chunks of 3 lines beside the record in
// the second call, end.
// Seeds: seeds/inforecord, one per operation and record shape, made by
// make_inforecord_seeds.py beside this file.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <sstream>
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
#include "op_feed.h"
#include "op_input.h"

namespace {

const char* const operations[] = {"tiletrc", "tvcolor", "sigmafilter", "trc", "floyd"};

int run(const std::uint8_t* data, std::size_t size) {
    if (size > 65536) return 0;
    if (!fuzzengine::ready()) return 0;
    fuzzinput::Split input = fuzzinput::split(data, size, "records\n");
    std::vector<unsigned char>& record = input.tail;
    std::vector<std::string> fields;
    std::deque<std::string> names;
    std::string op;
    unsigned record_bytes = 16, width = 12, height = 9, parts = 1, extra = 0, bits = 8;
    int photometry = QENG_COLOR_GRAY_LINEAR;
    bool info_first = false, pixel = false, simple = false;
    for (const auto& [key, rest, next] : fuzzinput::lines(input.head)) {
        const int n = std::atoi(rest.c_str());
        if (key == "op") op = rest;
        else if (key == "field" && fields.size() < 12) fields.push_back(rest);
        else if (key == "record") record_bytes = unsigned(n);
        else if (key == "names") {
            std::istringstream v(rest);
            for (std::string name; v >> name && names.size() < 8;) names.push_back(name);
        } else if (key == "simple") simple = n == 1;
        else if (key == "width") width = unsigned(n);
        else if (key == "height") height = unsigned(n);
        else if (key == "parts") parts = unsigned(n);
        else if (key == "extra") extra = unsigned(n);
        else if (key == "bits") bits = unsigned(n);
        else if (key == "pixel") pixel = n == 1;
        else if (key == "photometry") photometry = n;
        else if (key == "infofirst") info_first = n == 1;
    }
    if (std::find(std::begin(operations), std::end(operations), op) == std::end(operations)) return 0;
    if (record_bytes < 1 || record_bytes > 32768 || width < 1 || width > 40 || height < 1 || height > 40 ||
        (parts != 1 && parts != 3) || extra > 1 || (bits != 8 && bits != 16))
        return 0;
    record.resize(record_bytes, 0);

    QEngGenericHeader img{}, info{};
    auto* ih = reinterpret_cast<QEngHeaderStruct*>(&img);
    auto* fh = reinterpret_cast<QEngHeaderStruct*>(&info);
    QEngInitGenericHeader(ih);
    img.type = QENG_HDR_TYPE_INTERNAL;
    img.imageParts = parts;
    img.extraParts = extra;
    for (unsigned k = 0; k < parts + extra; ++k) img.bitsPerSample[k] = bits;
    img.dimCount = 2;
    img.dims[0] = width;
    img.dims[1] = height;
    img.interleave = pixel ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    img.photometry = photometry;
    const int line = QEngHeaderFillInBytes(ih);
    QEngInitGenericHeader(fh);
    info.type = QENG_HDR_TYPE_INFO;
    info.dimCount = 2;
    info.dims[0] = 1;
    info.dims[1] = 1;
    info.bytesPerLine[0] = record_bytes;
    for (std::size_t k = 0; k < fields.size(); ++k)
        info.rest = QEHdrSetHeaderParam(info.rest, "Info", ("field-" + std::to_string(k)).c_str(), fields[k].c_str());

    std::vector<const char*> name_list;
    for (const std::string& s : names) name_list.push_back(s.c_str());
    std::vector<QEngWord> words;
    if (!name_list.empty() && (op == "tiletrc" || op == "trc")) {
        words.push_back(QEngWord("fieldname_trc:#s"));
        for (const char* name : name_list) words.push_back(QEngWord(name));
        words.push_back(0);
    }
    if (simple && op == "tiletrc") words.insert(words.end(), {QEngWord("simple:"), 0});
    if (line > 0) {
        QEngHeaderStruct* inputs[3] = {info_first ? fh : ih, info_first ? ih : fh, nullptr};
        words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
        QEngState* st = nullptr;
        if (QEngCallInitByName(op.c_str(), words.data(), &st) == 1) {
            fuzzreach::mark();
            const unsigned ii = info_first ? 0 : 1, im = 1 - ii;
            std::vector<unsigned char> image(std::size_t(line) * height);
            for (std::size_t k = 0; k < image.size(); ++k) image[k] = static_cast<unsigned char>(k * 29 + 7);
            fuzzfeed::feed_beside_records(st, im, ii, image, std::size_t(line), height, record, record_bytes);
        }
        if (st != nullptr) QEngCallEnd(st);
    }
    QEHdrFree(info.rest);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return run(data, size); }
