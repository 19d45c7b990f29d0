// Fuzzes histoplot over an INFO stream whose field texts, record length, arguments and
// records come from the input: a text of "key value" lines up to a line "records", after
// which the bytes are the records:
//   field <text>   the next "field-N" text (at most 8)     record <n>  bytes a record (1 to 4096)
//   size <w h>     the plot (each 1 to 300)                sep <n>     the separation to plot
//   feed <n>       records a call (1 to 16)
// Init, the records fed a few at a time (the last chunk marked), calls until the output
// ends, end.
// Seeds: seeds/histoplot, made by make_histoplot_seeds.py.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    if (!fuzzengine::ready()) return 0;
    fuzzinput::Split input = fuzzinput::split(data, size, "records\n");
    std::vector<unsigned char>& records = input.tail;
    std::vector<std::string> fields;
    unsigned record = 16, feed = 1;
    std::array<int, 2> plot{};
    int sep = 0;
    std::vector<QEngWord> words;
    for (const auto& [key, rest, next] : fuzzinput::lines(input.head)) {
        if (key == "field" && fields.size() < 8) {
            fields.push_back(rest);
        } else if (key == "record") {
            record = unsigned(std::atoi(rest.c_str()));
        } else if (key == "feed") {
            feed = unsigned(std::atoi(rest.c_str()));
        } else if (key == "sep") {
            sep = std::atoi(rest.c_str());
            words.insert(words.end(), {QEngWord("sep:i"), QEngWord(&sep), 0});
        } else if (key == "size") {
            std::istringstream v(rest);
            v >> plot[0] >> plot[1];
            if (plot[0] < 1 || plot[0] > 300 || plot[1] < 1 || plot[1] > 300) return 0;
            words.insert(words.end(), {QEngWord("size:ii"), QEngWord(&plot[0]), QEngWord(&plot[1]), 0});
        }
    }
    if (record < 1 || record > 4096 || feed < 1 || feed > 16) return 0;
    QEngGenericHeader info{};
    auto* fh = reinterpret_cast<QEngHeaderStruct*>(&info);
    QEngInitGenericHeader(fh);
    info.type = QENG_HDR_TYPE_INFO;
    info.dimCount = 2;
    info.dims[0] = 1;
    info.dims[1] = unsigned(records.size() / record);
    info.bytesPerLine[0] = record;
    for (std::size_t k = 0; k < fields.size(); ++k)
        info.rest = QEHdrSetHeaderParam(info.rest, "Info", ("field-" + std::to_string(k)).c_str(), fields[k].c_str());
    QEngHeaderStruct* inputs[2] = {fh, nullptr};
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    // Plots of at most 300 x 300 from histograms of at most 1023 bins.
    if (QEngCallInitByName("histoplot", words.data(), &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed_with_slack(st, records.data(), record, records.size() / record, feed, 4);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(info.rest);
    return 0;
}
