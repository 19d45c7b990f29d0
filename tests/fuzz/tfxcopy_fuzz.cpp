// Fuzzes page copying: every page of the fuzzed file is copied into two memory files, one
// plain and one layered (class 13, which takes layers and shared data), which are then
// read back by the reader page by page. Nothing is decoded, so no image size needs capping;
// every block either file holds must come back by tfxClose.
// Seeds: the reader's fixtures (tests/fixtures/mktiffx.py OUT --hostile, files from tiffcp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../convpipe/iolib/tifffx/tfx_write_fixture.h"
#include "tfx_pages.h"

namespace {

void read_back(TfxLibrary* lib, tfxtest::WriteMem& out) {
    TfxReadFile* file = nullptr;
    if (out.open(lib, &file) != 0) return;
    std::uint8_t g, s;
    std::uint16_t pages = 0;
    if (tfxReadGetDocInfo(file, &g, &s, &pages) % 10000 == 0)
        fuzztfx::each_image(file, pages, 65536, 64, [](TfxPage* page, std::uint32_t l, std::uint32_t q) {
            fuzztfx::ImageInfo i;
            fuzztfx::image_info(page, l, q, i, false);
        });
    tfxClose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzztfx::over_file(data, size, [](TfxLibrary* lib, TfxReadFile* file) {
        std::uint8_t g, s;
        std::uint16_t pages = 0;
        const TfxResult doc = tfxReadGetDocInfo(file, &g, &s, &pages);
        if (doc != 0 && doc < 10000) return;
        for (std::uint8_t cls : {std::uint8_t(TFX_CLASS_PLAIN), std::uint8_t(TFX_CLASS_MULTI2)}) {
            tfxtest::WriteMem out;
            TfxWriteFile* target = nullptr;
            if (out.create(lib, cls, &target) != 0) continue;
            for (std::uint32_t pi = 0; pi < pages && pi < 64; ++pi)
                tfxWriteCopyPage(file, target, std::int32_t(pi), -1, std::int32_t(pi & 1));
            tfxClose(target);
            if (out.bytes.size() < (8u << 20)) read_back(lib, out);
        }
    });
    return 0;
}
