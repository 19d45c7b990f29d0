// Fuzz target of the raster JPEG decoder's thin layer: djpegCreateFromStream (or
// djpegCreateFromFile), the header queries, then every row, either straight from the
// created decoder at a scale or, for a progressive file, pass by pass in buffered-image
// output; every failure's message is read and its error record freed. Input: one byte (bit
// 0 buffered passes, bit 1 through a file, bits 2-3 the scale 1, 1/2, 1/4 or 1/8), then
// the JPEG stream. Images over 2048 on a side or 2 megapixels are left alone once their
// header is read. Seeds: tests/fuzz/make_djpeg_seeds.py, from the sample scans.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "rasterjpeg.h"

#include "fuzz_reach.h"
#include "raster_state.h"

namespace {

using fuzzraster::Memory;
using fuzzraster::State;

// A failed call: its message is read to its end, and the record goes.
void give_up(IPWState* st, RasterJpegDecoder& d) {
    const char* text = nullptr;
    if (djpegGetMessageBuffer(st, &d, &text) == 0 && text) (void)std::strlen(text);
    djpegFreeErrorRecord(st, &d);
}

// Reads the rest of the current output pass into one row of `row_bytes`, batch by batch.
bool read_pass(IPWState* st, RasterJpegDecoder& d, std::uint32_t height, std::size_t row_bytes) {
    std::vector<std::uint8_t> row(row_bytes ? row_bytes : 1);
    std::vector<std::uint8_t*> rows(32, row.data());  // 8 x the largest sampling factor, 4
    std::uint8_t** arrays[3] = {rows.data(), rows.data(), rows.data()};
    for (std::uint32_t y = 0; y < height;) {
        std::int32_t scan = 0;
        std::uint32_t at = 0;
        if (djpegGetOutputPosition(st, &d, &scan, &at) != 0) return false;
        std::uint32_t got = 0;
        if (djpegReadRows(st, &d, arrays, &got) != 0) return false;
        if (got == 0) break;
        y += got;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static State state;
    IPWState* st = state.st;
    const bool buffered = data[0] & 1, through_file = (data[0] >> 1) & 1;
    const double scale = 1.0 / double(1 << ((data[0] >> 2) & 3));
    Memory m{data + 1, size - 1, 0};
    FILE* file = through_file && size > 1 ? fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb") : nullptr;
    RasterJpegDecoder d{};
    const IPErrorCode made = file ? djpegCreateFromFile(st, &d, file) : djpegCreateFromStream(st, &d, Memory::read, &m);
    if (made != 0) {
        give_up(st, d);
        if (file) std::fclose(file);
        return 0;
    }
    fuzzreach::mark();
    std::uint32_t w = 0, h = 0, mcu_rows = 0;
    std::int32_t comps = 0, multi = 0;
    std::uint16_t xd = 0, yd = 0;
    std::uint8_t unit = 0;
    bool ok = djpegGetWidth(st, &d, &w) == 0 && djpegGetHeight(st, &d, &h) == 0 &&
              djpegGetComponents(st, &d, &comps) == 0 && djpegGetDensity(st, &d, &xd, &yd, &unit) == 0 &&
              djpegIsMultiScan(st, &d, &multi) == 0 && djpegGetMcuRows(st, &d, &mcu_rows) == 0;
    if (ok && (w > 2048 || h > 2048 || std::uint64_t(w) * h > (2u << 20))) {
        djpegDestroy(st, &d);
        if (file) std::fclose(file);
        return 0;
    }
    if (ok && buffered && multi) {
        // The same stream again through djpegOpen, which asks for buffered-image output.
        djpegDestroy(st, &d);
        if (file) std::fclose(file);
        Memory again{data + 1, size - 1, 0};
        RasterJpegDecoder b{};
        std::uint32_t ow = 0, oh = 0;
        std::int32_t oc = 0;
        djpegSetBuffered(st, &b, 1);
        if (djpegOpen(st, &b, Memory::read, &again, 1, 1, JDX_OUT_UNCHANGED, &ow, &oh, &oc) != 0) return 0;
        std::int32_t done = 0;
        // Passes are bounded by the scans a stream of this size can hold.
        for (std::int32_t pass = 1; ok && !done && pass <= 64; ++pass) {
            ok = djpegBeginOutputPass(st, &b, pass) == 0 &&
                 read_pass(st, b, oh, std::size_t(b.jpeg.output_width) * std::size_t(b.jpeg.out_color_components)) &&
                 djpegFinishOutputPass(st, &b) == 0 && djpegIsOutputDone(st, &b, &done) == 0;
        }
        if (!ok || !done || djpegClose(st, &b) != 0) give_up(st, b);
        return 0;
    }
    std::uint32_t ow = 0, oh = 0;
    ok = ok && jdxSetScale(st, &d.jpeg, scale, &ow, &oh) == 0 && jdxBeginDecompress(st, &d.jpeg) == 0 &&
         read_pass(st, d, d.jpeg.output_height,
                   std::size_t(d.jpeg.output_width) * std::size_t(d.jpeg.output_components));
    std::int32_t done = 0;
    ok = ok && djpegIsOutputDone(st, &d, &done) == 0 && djpegGetMcuRows(st, &d, &mcu_rows) == 0;
    if (!ok || djpegClose(st, &d) != 0) give_up(st, d);
    if (file) std::fclose(file);
    return 0;
}
