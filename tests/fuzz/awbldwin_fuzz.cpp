// Fuzzes awbldwin's segment-file readers, consistency checks, window rule and hole filling:
//   byte 0  bit 0 "fillholes" by byte 1, bit 1 "lpp" by byte 2, bit 2 "mw" by bytes 3-4
//           (little-endian)
//   byte 5  the page's width less one (modulo 64), byte 6 its height less one (modulo 32)
//   the rest is SIZE.dat, LSIF.dat and LSET.dat as they stand, separated by zero bytes (a
//   file not given is left out); the page, one grey part and a tag part carrying
//   nonBackgnd and awLineFilt, is fed 4 lines a call.
// Seeds: seeds/awbldwin (a window beside the outside, a window with a hole).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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
#include "qeng_tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 7 || size > 16384) return 0;
    if (!fuzzengine::ready()) return 0;
    static const std::string prefix =
        (std::filesystem::temp_directory_path() / ("awbldwin_fuzz_" + std::to_string(getpid()) + "_")).string();
    static const char* const names[] = {"SIZE.dat", "LSIF.dat", "LSET.dat"};
    const uint8_t* at = data + 7;
    const uint8_t* const end = data + size;
    for (const char* name : names) {
        const std::string path = prefix + name;
        std::remove(path.c_str());
        if (at > end) continue;
        const uint8_t* stop = std::find(at, end, uint8_t{0});
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(at, 1, std::size_t(stop - at), f);
            std::fclose(f);
        }
        at = stop + 1;
    }
    const unsigned width = 1 + data[5] % 64, lines = 1 + data[6] % 32, step = 4;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.extraParts = 1;
    h.bitsPerSample[0] = h.bitsPerSample[1] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = lines;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.bytesPerLine[0] = h.bytesPerLine[1] = width;
    h.rest = QEngSetHeaderTagDefs(h.rest, "nonBackgnd", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEngSetHeaderTagDefs(h.rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
    h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit0", "nonBackgnd.yes");
    h.rest = QEHdrSetHeaderParam(h.rest, "OmegaSegmentation", "ch0.bit1", "awLineFilt.yes");
    std::vector<unsigned char> rows(std::size_t(width) * 2 * lines);
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = data[k % size];
    int fill = data[1], lpp = data[2], mw = data[3] | data[4] << 8;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words = {QEngWord("prefix:s"), QEngWord(prefix.c_str()), 0};
    if (data[0] & 1) words.insert(words.end(), {QEngWord("fillholes:i"), QEngWord(&fill), 0});
    if (data[0] & 2) words.insert(words.end(), {QEngWord("lpp:i"), QEngWord(&lpp), 0});
    if (data[0] & 4) words.insert(words.end(), {QEngWord("mw:i"), QEngWord(&mw), 0});
    words.insert(words.end(), {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END});
    QEngState* st = nullptr;
    if (QEngCallInitByName("awbldwin", words.data(), &st) == 1) {
        fuzzreach::mark();
        fuzzfeed::feed(st, rows.data(), std::size_t(width) * 2, lines, step);
    }
    if (st != nullptr) QEngCallEnd(st);
    QEHdrFree(h.rest);
    return 0;
}
