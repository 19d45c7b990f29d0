// The JPEG toolkit's transpose, rotations and crop against TurboJPEG's tjTransform, side by side on
// the same 300 dpi A4 colour page (4:2:0, quality 85, coded once by TurboJPEG). Both sides
// work memory to memory (ours through fmemopen and open_memstream; its rotation also
// goes through its temporary file). Before timing, each pair of outputs is decoded and
// compared pixel for pixel. A rotation that moves a partial MCU row or column off the
// bottom or right edge leaves it out on both sides (TJXOPT_TRIM, drop_row / drop_col).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/jpegtk.h"
#include "pages.h"
#include "rows.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace imgforge::jpegtk;

const Bytes& a4_colour_jpeg() {
    static const Bytes jpeg = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        std::vector<unsigned char> rgb(std::size_t(g.width) * std::size_t(g.height) * 3);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                std::size_t i = std::size_t(y) * std::size_t(g.width) + std::size_t(x);
                int v = g.pixels[i];
                rgb[3 * i] = std::uint8_t(v);
                rgb[3 * i + 1] = std::uint8_t((v + x / 8) & 0xFF);
                rgb[3 * i + 2] = std::uint8_t((v * 3 + y / 8) & 0xFF);
            }
        tjhandle h = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(h, rgb.data(), g.width, 0, g.height, TJPF_RGB, &out, &size, TJSAMP_420, 85, 0);
        Bytes b(out, out + size);
        tjFree(out);
        tjDestroy(h);
        return b;
    }();
    return jpeg;
}

enum Op { transpose, crop, rot90, rot180, rot270, ops };

// Our tool over memory: a lossless transform or the crop of the middle quarter.
Bytes ours(const Bytes& in, int op) {
    // fmemopen only reads a buffer opened "rb".
    FILE* fi = fmemopen(const_cast<std::uint8_t*>(in.data()), in.size(), "rb");
    char* buf = nullptr;
    std::size_t len = 0;
    FILE* fo = open_memstream(&buf, &len);
    int rc;
    if (op != crop) {
        StatePtr s = new_state();
        rc = open_input(*s, fi);
        // The flips are of the source, before the transpose: 90 degrees clockwise takes
        // the rows bottom up.
        s->transpose = op == transpose || op == rot90 || op == rot270;
        s->flip_v = op == rot90 || op == rot180;
        s->flip_h = op == rot180 || op == rot270;
        s->drop_row = s->flip_v && s->lines % s->mcu_height != 0;
        s->drop_col = s->flip_h && s->samples % s->mcu_width != 0;
        s->outfile = fo;
        if (rc == 0) rc = JP_rotate(s.get());
    } else {
        rc = crop_jpeg_data(0.25, 0.75, 0.25, 0.75, fi, fo);
    }
    std::fclose(fi);
    std::fclose(fo);
    Bytes out;
    if (rc == 0) out.assign(buf, buf + len);
    std::free(buf);
    return out;
}

// The same crop in pixels, taken from our tool's MCU grid.
tjregion crop_region(const Bytes& in) {
    Bytes copy = in;
    FILE* fi = fmemopen(copy.data(), copy.size(), "rb");
    StatePtr s = new_state();
    open_input(*s, fi);
    std::fclose(fi);
    int r0 = int(0.25 * s->mcu_rows + 0.5), r1 = int(0.75 * s->mcu_rows + 0.5);
    int c0 = int(0.25 * s->mcu_cols + 0.5), c1 = int(0.75 * s->mcu_cols + 0.5);
    return {c0 * s->mcu_width, r0 * s->mcu_height, (c1 - c0) * s->mcu_width, (r1 - r0) * s->mcu_height};
}

Bytes turbo(const Bytes& in, int op) {
    tjhandle h = tjInitTransform();
    tjtransform t{};
    if (op != crop) {
        t.op = op == transpose ? TJXOP_TRANSPOSE : op == rot90 ? TJXOP_ROT90 : op == rot180 ? TJXOP_ROT180 : TJXOP_ROT270;
        t.options = TJXOPT_TRIM;
    } else {
        t.op = TJXOP_NONE;
        t.options = TJXOPT_CROP;
        t.r = crop_region(in);
    }
    unsigned char* out = nullptr;
    unsigned long size = 0;
    Bytes b;
    if (tjTransform(h, in.data(), in.size(), 1, &out, &size, &t, 0) == 0) b.assign(out, out + size);
    tjFree(out);
    tjDestroy(h);
    return b;
}

Bytes pixels(const Bytes& jpeg) {
    tjhandle h = tjInitDecompress();
    int w = 0, hgt = 0, sub = 0, cs = 0;
    Bytes px;
    if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hgt, &sub, &cs) == 0) {
        px.resize(std::size_t(w) * std::size_t(hgt) * 3);
        if (tjDecompress2(h, jpeg.data(), jpeg.size(), px.data(), w, 0, hgt, TJPF_RGB, TJFLAG_FASTUPSAMPLE) != 0) px.clear();
    }
    tjDestroy(h);
    return px;
}

void transform(benchmark::State& state, Bytes (*run)(const Bytes&, int), int op) {
    const Bytes& in = a4_colour_jpeg();
    static bool checked[ops] = {};
    if (!checked[op]) {
        Bytes a = pixels(ours(in, op)), b = pixels(turbo(in, op));
        if (a.empty() || a != b) {
            state.SkipWithError("outputs of the two sides differ");
            return;
        }
        checked[op] = true;
    }
    std::size_t out_bytes = 0;
    for (auto _ : state) out_bytes = run(in, op).size();
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(in.size()));
    state.counters["in_kB"] = double(in.size()) / 1024.0;
    state.counters["out_kB"] = double(out_bytes) / 1024.0;
}

}  // namespace

BENCHMARK_CAPTURE(transform, transpose_ours, ours, transpose)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, transpose_turbojpeg, turbo, transpose)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot90_ours, ours, rot90)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot90_turbojpeg, turbo, rot90)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot180_ours, ours, rot180)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot180_turbojpeg, turbo, rot180)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot270_ours, ours, rot270)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, rot270_turbojpeg, turbo, rot270)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, crop_ours, ours, crop)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(transform, crop_turbojpeg, turbo, crop)->Unit(benchmark::kMillisecond);

// No goal is set: each operation prints beside TurboJPEG's.
BENCHROWS(benchrows::info("transform/transpose_ours", "transform/transpose_turbojpeg"),
          benchrows::info("transform/rot90_ours", "transform/rot90_turbojpeg"),
          benchrows::info("transform/rot180_ours", "transform/rot180_turbojpeg"),
          benchrows::info("transform/rot270_ours", "transform/rot270_turbojpeg"),
          benchrows::info("transform/crop_ours", "transform/crop_turbojpeg"));

BENCHROWS_MAIN();
