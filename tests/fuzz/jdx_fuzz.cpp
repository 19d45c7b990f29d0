// Fuzz target of the JPEG wrapper and the raster JPEG decoder. Input: one byte (bits 0-2
// the row layout, 0 counting as 1; bits 3-4 the scale, 1, 1/2, 1/4 or 1/8; bit 5 the
// block smoothing; bits 6-7 the output colour code, 0 to 3), then the JPEG stream. The
// header is read first and images over 2048 x 2048 are left alone. Seeds:
// tests/fuzz/make_jdx_seeds.py.
#include <cstdint>
#include <cstring>
#include <vector>

#include "rasterjpeg.h"

#include "fuzz_reach.h"
#include "raster_state.h"

namespace {

using fuzzraster::Memory;
using fuzzraster::State;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static State state;
    IPWState* st = state.st;
    const int layout = (data[0] & 7) ? (data[0] & 7) : 1;
    const double scale = 1.0 / double(1 << ((data[0] >> 3) & 3));
    const int smoothing = (data[0] >> 5) & 1;
    const int colour = data[0] >> 6;
    {
        Memory m{data + 1, size - 1, 0};
        jpeg_decompress_struct d{};
        if (jdxCreate(st, &d, Memory::read, &m) != 0) {
            jdxFreeErrorRecord(st, &d);
            return 0;
        }
        std::uint32_t w = 0, h = 0;
        jdxGetWidth(st, &d, &w);
        jdxGetHeight(st, &d, &h);
        jdxDestroy(st, &d);
        if (w > 2048 || h > 2048) return 0;
    }
    Memory m{data + 1, size - 1, 0};
    RasterJpegDecoder dec{};
    std::uint32_t w = 0, h = 0;
    std::int32_t comps = 0;
    if (djpegOpen(st, &dec, Memory::read, &m, layout, scale, colour, &w, &h, &comps) != 0) return 0;
    fuzzreach::mark();
    if (smoothing && djpegSetSmoothing(st, &dec, 1) != 0) return 0;
    std::uint32_t batch = 0;
    djpegRowsPerBatch(st, &dec, &batch);
    const std::size_t row_bytes = (std::size_t(w) * 4 + 3) / 4 * 4;  // room for any layout
    std::vector<std::vector<std::uint8_t>> buffers(std::size_t(batch) * 3, std::vector<std::uint8_t>(row_bytes));
    std::vector<std::uint8_t*> ptrs[3];
    for (int c = 0; c < 3; ++c)
        for (std::uint32_t i = 0; i < batch; ++i) ptrs[c].push_back(buffers[std::size_t(c) * batch + i].data());
    std::uint8_t** arrays[3] = {ptrs[0].data(), ptrs[1].data(), ptrs[2].data()};
    for (std::uint32_t y = 0; y < h;) {
        std::uint32_t got = 0;
        if (djpegReadRows(st, &dec, arrays, &got) != 0) return 0;
        if (got == 0) break;
        y += got;
    }
    djpegClose(st, &dec);
    return 0;
}
