// Fuzzes bkgdetect's histogram reader and threshold rules:
//   byte 0  bit 0 "tarsel", bit 1 "isofill", bit 2 "modify" by byte 1 (signed, times 3)
//   byte 1  the modify step
//   the rest is the histogram file as it stands (short ones are refused); its bytes also
//   make the lightness of a 64 x 9 page, fed 4 lines a call.
// Seeds: seeds/bkgdetect (a two-peak histogram, a spike, a flat one).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    static const std::string path =
        (std::filesystem::temp_directory_path() / ("bkgdetect_fuzz_" + std::to_string(getpid()))).string();
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 2, 1, size - 2, f);
        std::fclose(f);
    } else {
        return 0;
    }
    constexpr unsigned width = 64, lines = 9, step = 4;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.bytesPerLine[0] = width;
    std::vector<unsigned char> rows(std::size_t(width) * lines);
    const std::size_t given = size - 2;
    for (std::size_t k = 0; k < rows.size() && given != 0; ++k) rows[k] = data[2 + k % given];
    int modify = int(static_cast<int8_t>(data[1])) * 3;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words = {QEngWord("histogram:s"), QEngWord(path.c_str()), 0};
    if (data[0] & 1) words.insert(words.end(), {QEngWord("tarsel:"), 0});
    if (data[0] & 2) words.insert(words.end(), {QEngWord("isofill:"), 0});
    if (data[0] & 4) words.insert(words.end(), {QEngWord("modify:i"), QEngWord(&modify), 0});
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName("bkgdetect", words.data(), &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed(st, rows.data(), width, lines, step);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
