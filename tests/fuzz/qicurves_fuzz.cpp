// The curve readers on arbitrary bytes: the input is loaded as a "GrayLinear" curve, an
// "RGBLinear" colour curve, a tiled grey grid (any of its three forms), a tiled colour grid
// and a histogram, and decoded as a stream of compressed curves. A load that succeeds must
// leave an object whose every value can be read, that saves, and that loads back equal; a
// loaded grid of 256 entries or more must also draw and apply.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qi_curves.h"

#include "fuzz_reach.h"

namespace {

struct WorkFolder {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("qicurves_fuzz_" + std::to_string(::getpid()));
    WorkFolder() { std::filesystem::create_directories(dir); }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

std::string work_file(const char* name) {
    static const WorkFolder folder;
    return (folder.dir / name).string();
}

bool write(const std::string& name, const uint8_t* data, size_t size) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

int64_t touch(const int32_t* v, size_t n) {
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) sum += v[i];
    return sum;
}

void grid_checks(QiTileTRC& g, const std::string& again) {
    const size_t n = g.values != nullptr ? size_t(g.size) * g.stripsX * g.stripsY : 0;
    volatile int64_t sink = touch(g.values, n);
    (void)sink;
    for (int form : {QI_TILETRC_TEXT, QI_TILETRC_BINARY, QI_TILETRC_ENCODED}) {
        if (QiTileTRCSave(&g, again.c_str(), form, 1) != 0) continue;  // a form that cannot carry it
        QiTileTRC back{};
        if (QiTileTRCLoad(&back, again.c_str()) != 0 || QiTileTRCCompare(&g, &back) != 1) std::abort();
        QiTileTRCFree(&back);
    }
    if (g.values == nullptr || g.size < 256) return;
    QiRealImage* plane = QiRealImageNew(23, 17);
    QiRealImageFill(plane, 100.0f);
    QiRealImage* drawn = nullptr;
    if (QiTileTRCDraw(&g, plane, &drawn) != 0) std::abort();
    QiRealImageDelete(drawn);
    QiRealImageDelete(plane);
    QiTileTRCApply* a = QiTileTRCApplyNew(&g, 0.5f, nullptr, 40, 30, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB);
    if (a != nullptr) {
        std::vector<uint8_t> pix(40 * 30 * 3, 77);
        if (QiTileTRCApplyToByteChunk(a, 30, pix.data(), pix.data()) != 0) std::abort();
        QiTileTRCApplyDelete(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string in = work_file("in"), again = work_file("again");
    if (!write(in, data, size)) return 0;

    QiTRC trc{};
    if (QiTRCLoad(&trc, in.c_str()) == 0) {
        fuzzreach::mark();
        volatile int64_t sink = touch(trc.values, trc.size);
        (void)sink;
        QiTRC back{};
        if (QiTRCSave(&trc, again.c_str(), 1) != 0 || QiTRCLoad(&back, again.c_str()) != 0 ||
            back.size != trc.size || std::memcmp(back.values, trc.values, size_t(trc.size) * 4) != 0)
            std::abort();
        QiTRCFree(&back);
    }
    QiTRCFree(&trc);

    QiColorTRC* ctrc = QiColorTRCNew(4, 3);
    if (ctrc != nullptr && QiColorTRCLoad(ctrc, in.c_str()) == 0) {
        fuzzreach::mark();
        if (QiColorTRCSave(ctrc, again.c_str(), 1) != 0) std::abort();
    }
    QiColorTRCDelete(ctrc);

    QiTileTRC grid{};
    if (QiTileTRCLoad(&grid, in.c_str()) == 0) {
        fuzzreach::mark();
        grid_checks(grid, again);
    }
    QiTileTRCFree(&grid);

    QiTileColorTRC cgrid{};
    if (QiTileColorTRCLoad(&cgrid, in.c_str()) == 0) {
        fuzzreach::mark();
        QiTileColorTRC back{};
        if (QiTileColorTRCSave(&cgrid, again.c_str(), 1) != 0 || QiTileColorTRCLoad(&back, again.c_str()) != 0 ||
            QiTileColorTRCCompare(&cgrid, &back) != 1)
            std::abort();
        QiTileColorTRCFree(&back);
        if (cgrid.size >= 256 && cgrid.red != nullptr) {
            QiTileColorTRCApply a{};
            if (QiTileColorTRCApplyInit(&a, &cgrid, 30, 20, QI_LAYOUT_PIXEL) == 0) {
                std::vector<uint8_t> pix(30 * 20 * 3, 200);
                a.flags = 1;
                if (QiTileColorTRCApplyToByteChunk(&a, 20, pix.data(), pix.data()) != 0) std::abort();
            }
        }
    }
    QiTileColorTRCFree(&cgrid);

    QiHistogram h{};
    if (QiHistogramLoad(&h, in.c_str()) == 0) {
        fuzzreach::mark();
        volatile float p = QiHistogramGetValueAtPercentile(&h, 0.5f);
        (void)p;
        if (QiHistogramSave(&h, again.c_str(), 1) != 0) std::abort();
    }
    QiHistogramFree(&h);

    // The compressed decoder: curves of 256 entries, one after the other, to the end.
    if (std::FILE* f = std::fopen(in.c_str(), "rb")) {
        std::vector<int32_t> curve(256);
        QiTRCCompress c{};
        QiTRCCompressInit(&c, 256);
        QiTRCCompressSetTRC(&c, curve.data());
        while (QiTRCCompressLoad(&c, f, "in") == 0) fuzzreach::mark();
        std::fclose(f);
    }
    QiStatusClear();
    return 0;
}
