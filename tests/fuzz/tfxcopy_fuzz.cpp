// Fuzzes page copying: every page of the fuzzed file is copied into two memory files, one
// plain and one layered (class 13, which takes layers and shared data), which are then
// read back by the reader page by page. Nothing is decoded, so no image size needs capping;
// every block either file holds must come back by tfxClose.
// Seeds: the reader's fixtures (tests/fixtures/mktiffx.py OUT --hostile, files from tiffcp).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../convpipe/iolib/tifffx/tfx_memfile.h"
#include "../convpipe/iolib/tifffx/tfx_write_fixture.h"
#include "fuzz_reach.h"

namespace {

void read_back(TfxLibrary* lib, tfxtest::WriteMem& out) {
    TfxReadFile* file = nullptr;
    if (out.open(lib, &file) != 0) return;
    std::uint8_t g, s;
    std::uint16_t pages = 0;
    if (tfxReadGetDocInfo(file, &g, &s, &pages) % 10000 == 0)
        for (std::uint32_t pi = 0; pi < pages; ++pi) {
            const std::uint32_t* layers = nullptr;
            std::uint32_t layer_count = 0;
            std::uint16_t annotations = 0;
            TfxPage* page = nullptr;
            if (tfxReadGetPage(file, std::int32_t(pi), &layers, &layer_count, &annotations, &page) % 10000 != 0 || !page)
                continue;
            for (std::uint32_t l = 1; l <= layer_count; ++l)
                for (std::uint32_t q = 0; q < layers[l - 1] && q < 64; ++q) {
                    std::int32_t x, y;
                    std::uint32_t xr, yr, w, h, rps, comp, t;
                    TfxImage* im = nullptr;
                    tfxReadGetImageInfo(page, l, q, &x, &y, &xr, &yr, &w, &h, &rps, &comp, &t, nullptr, &im);
                }
        }
    tfxClose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    TfxLibrary* lib = nullptr;
    if (tfxCreateLibrary(nullptr, &lib) != 0) return 0;
    tfxtest::MemFile mem;
    mem.bytes.assign(data, data + size);
    TfxReadFile* file = nullptr;
    if (mem.open(lib, &file) == 0) {
        fuzzreach::mark();
        std::uint8_t g, s;
        std::uint16_t pages = 0;
        const TfxResult doc = tfxReadGetDocInfo(file, &g, &s, &pages);
        if (doc == 0 || doc >= 10000) {
            for (std::uint8_t cls : {std::uint8_t(TFX_CLASS_PLAIN), std::uint8_t(TFX_CLASS_MULTI2)}) {
                tfxtest::WriteMem out;
                TfxWriteFile* target = nullptr;
                if (out.create(lib, cls, &target) != 0) continue;
                for (std::uint32_t pi = 0; pi < pages && pi < 64; ++pi)
                    tfxWriteCopyPage(file, target, std::int32_t(pi), -1, std::int32_t(pi & 1));
                tfxClose(target);
                if (out.bytes.size() < (8u << 20)) read_back(lib, out);
            }
        }
        tfxClose(file);
    }
    if (lib->counters.bytesInUse != 0) __builtin_trap();  // a block the library kept
    std::free(lib);
    return 0;
}
