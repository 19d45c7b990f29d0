// Fuzzes the table files of permute: the input is the file's text, run over a 21 x 13 RGB
// image fed 5 lines a call, then further calls with no input while output still comes (at
// most 64), end. The table is written to one scratch file of the process.
// Seeds: seeds/permute, the cases of permute_test.cpp and negative, huge and short tables.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    if (!fuzzengine::ready()) return 0;
    // Removed when the process ends.
    static const struct Scratch {
        std::string path =
            (std::filesystem::temp_directory_path() / ("permute_fuzz_" + std::to_string(::getpid()))).string();
        ~Scratch() {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    } scratch;
    const std::string& path = scratch.path;
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
    }
    const unsigned width = 21, height = 13;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.photometry = QENG_COLOR_RGB_LINEAR;
    h.imageParts = 3;
    for (unsigned p = 0; p < 3; ++p) h.bitsPerSample[p] = 8;
    h.dimCount = 2;
    h.dims[0] = width;
    h.dims[1] = height;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    const int line = QEngHeaderFillInBytes(hs);
    if (line <= 0) return 0;
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> words = {QEngWord("file:s"), QEngWord(path.c_str()), 0,
                                   QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("permute", words.data(), &st) == 1) {
        fuzzreach::mark();
        std::vector<unsigned char> image(std::size_t(line) * height);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
        fuzzfeed::feed_copies(st, image, std::size_t(line), height, 5, 64);
    }
    if (st != nullptr) QEngCallEnd(st);
    return 0;
}
