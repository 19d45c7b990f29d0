// Fuzzes the colour operations that read files: the first byte chooses the reader (its
// value mod 3: 0 an ICC profile for icc, 1 a lookup-table file for lutmap, 2 a coefficient
// file for matrixmult) and the image (bit 2 pixel interleave, bit 3 16-bit samples where
// the operation takes them, bit 4 "tri:" or "backward:", bit 5 "precise:" or "noDiffs:";
// for a lookup table bit 6 lists it through lutdump, as PostScript when bit 7 is set too);
// the rest is the file, handed over by path through an in-memory file. A 6 x 3 RGB image
// with a mask part goes through whatever the operation sets up. Seeds:
// make_colourfiles_seeds.py.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

#include "fuzz_engine.h"
#include "fuzz_reach.h"
#include "op_feed.h"
#include "memfd_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 18)) return 0;
    if (!fuzzengine::ready()) return 0;
    const unsigned mode = data[0], reader = mode % 3;
    const fuzzmemfd::MemFile file(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (file.fd < 0) return 0;

    const unsigned bits = (mode & 8) && reader != 1 ? 16 : 8;
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 3;
    h.maskParts = 1;
    for (unsigned p = 0; p < 4; ++p) h.bitsPerSample[p] = bits;
    h.dimCount = 2;
    h.dims[0] = 6;
    h.dims[1] = 3;
    h.interleave = (mode & 4) && reader != 2 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = reader == 0 ? QENG_COLOR_DEVICE_RGB : QENG_COLOR_RGB_LINEAR;
    const int line = QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    if (line <= 0) return 0;
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&h), nullptr};
    const char* path = file.path.c_str();
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    const char* name = nullptr;
    if (reader == 0) {
        name = "icc";
        argv.insert(argv.end(), {QEngWord("iccfile:#s"), QEngWord(path), 0});
        if (mode & 16) argv.insert(argv.end(), {QEngWord("backward:"), 0});
        if (mode & 32) argv.insert(argv.end(), {QEngWord("precise:"), 0});
        argv.insert(argv.end(), {QEngWord("auto:"), 0});
    } else if (reader == 1) {
        name = "lutmap";
        argv.insert(argv.end(), {QEngWord("table:s"), QEngWord(path), 0, QEngWord("overide:"), 0});
        if (mode & 16) argv.insert(argv.end(), {QEngWord("tri:"), 0});
        if (mode & 32) argv.insert(argv.end(), {QEngWord("noDiffs:"), 0});
    } else {
        name = "matrixmult";
        argv.insert(argv.end(), {QEngWord("coeff:s"), QEngWord(path), 0});
    }
    argv.push_back(QENG_ARGV_END);
    if (reader == 1 && (mode & 64)) {
        std::vector<QEngWord> dump = {QEngWord("table:s"), QEngWord(path), 0, QEngWord("fileout:s"),
                                      QEngWord("/dev/null"), 0};
        if (mode & 128) dump.insert(dump.end(), {QEngWord("ps:"), 0});
        dump.push_back(QENG_ARGV_END);
        QEngState* d = nullptr;
        if (QEngCallInitByName("lutdump", dump.data(), &d) == 1) {
            fuzzreach::mark();
            QEngCallProcess(d);
        }
        if (d != nullptr) QEngCallEnd(d);
        return 0;
    }
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(static_cast<std::size_t>(line) * 3);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 37 + mode);
        fuzzfeed::feed_by_line(st, image.data(), line, 3);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
