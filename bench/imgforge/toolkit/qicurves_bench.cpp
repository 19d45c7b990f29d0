// The toolkit's tone curves beside their peers, one core: the grey tiled applier (8 × 8
// grid) on lucasta.047.jpg and the 300 dpi A4 grey page beside OpenCV's CLAHE apply with an
// 8 × 8 grid; the colour applier and the grey applier in RGB mode on 1555.007.jpg (per-pixel
// time against the grey one's); histograms of float planes beside cv::calcHist; and
// decoding a compressed 8 × 8 grid of curves beside zlib's inflate of the same curves' step
// bytes. Each of our outputs is checked once before timing.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pages.h"
#include "qi_curves.h"
#include "rows.h"
#include "testsupport.h"

namespace {

std::string corpus(const char* name) { return (testsupport::corpus_dir() / name).string(); }

// Ends the process with status 1, so no figures are reported for output that failed its check.
[[noreturn]] void wrong(const char* what, const std::string& name) {
    std::fprintf(stderr, "%s: our output is wrong on %s\n", what, name.c_str());
    std::exit(1);
}

struct GridDelete {
    void operator()(QiTileTRC* p) const noexcept { QiTileTRCDelete(p); }
};
using Grid = std::unique_ptr<QiTileTRC, GridDelete>;
struct ApplyDelete {
    void operator()(QiTileTRCApply* p) const noexcept { QiTileTRCApplyDelete(p); }
};
using Apply = std::unique_ptr<QiTileTRCApply, ApplyDelete>;

// Curves of a contrast run: gamma-like, rising by small steps, one per tile.
Grid contrast_grid(uint32_t sx, uint32_t sy) {
    Grid g(QiTileTRCNew(256, sx, sy));
    for (uint32_t t = 0; t < sx * sy; ++t) {
        // The exponent runs from 0.6 to 1.5 and jumps about from tile to tile: tile 0 gets 0.6,
        // and tile 1 gets 37 % 17 = 3 and so 0.6 + 0.9 * 3 / 16 = 0.769. Neighbouring tiles thus
        // have different curves to blend.
        const double gamma = 0.6 + 0.9 * double((t * 37) % 17) / 16.0;
        // Tiles follow one another, 256 values each. Every curve starts at 0, ends at 255 and
        // never falls, which grid_decode relies on when it stores the steps as bytes.
        for (int i = 0; i < 256; ++i) g->values[t * 256 + i] = int32_t(255.0 * std::pow(i / 255.0, gamma));
    }
    return g;
}

struct GreyPage {
    std::string name;
    cv::Mat bytes;
};

// The first page is there only if its file can be read, so an index does not always mean the same
// page. The A4 page is always the last, and register_benchmarks counts on that when it takes
// back().
const std::vector<GreyPage>& grey_pages() {
    static const std::vector<GreyPage> pages = [] {
        std::vector<GreyPage> out;
        cv::Mat lucasta = cv::imread(corpus("lucasta.047.jpg"), cv::IMREAD_GRAYSCALE);
        if (!lucasta.empty()) out.push_back({"lucasta", lucasta});
        const auto& a4 = benchsupport::a4_grey_page_300dpi();
        cv::Mat m(a4.height, a4.width, CV_8U);
        // One copy for the whole page is enough because a newly created matrix has no gaps between
        // its rows.
        std::memcpy(m.data, a4.pixels.data(), a4.pixels.size());
        out.push_back({"a4_grey", m});
        return out;
    }();
    return pages;
}

void grey_applier(benchmark::State& state, bool ours, std::size_t index) {
    const GreyPage& p = grey_pages().at(index);
    const uint32_t w = uint32_t(p.bytes.cols), h = uint32_t(p.bytes.rows);
    std::vector<uint8_t> out(std::size_t(w) * h);
    {
        // The identity grid gives the page back.
        Grid id(QiTileTRCNew(256, 8, 8));
        // Each of the 64 tiles maps every value to itself, so blending between tiles changes
        // nothing and the output has to equal the page byte for byte.
        for (uint32_t i = 0; i < 64 * 256; ++i) id->values[i] = int32_t(i % 256);
        Apply a(QiTileTRCApplyNew(id.get(), 0.5f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY));
        QiTileTRCApplyToByteChunk(a.get(), h, p.bytes.data, out.data());
        if (std::memcmp(out.data(), p.bytes.data, out.size()) != 0) wrong("grey applier", p.name);
    }
    Grid g = contrast_grid(8, 8);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    cv::Mat cv_out;
    for (auto _ : state) {
        // Our applier is set up and freed within each pass, so that cost is timed. OpenCV's apply
        // also works out its curves from the page, while ours is handed ready ones.
        if (ours) {
            QiTileTRCApply a;
            QiTileTRCApplyInit(&a, g.get(), 0.5f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_GRAY);
            QiTileTRCApplyToByteChunk(&a, h, p.bytes.data, out.data());
            QiTileTRCApplyFree(&a);
        } else {
            clahe->apply(p.bytes, cv_out);
        }
        // Makes the compiler treat the output as used, so the writes are not optimised away.
        benchmark::ClobberMemory();
    }
    state.SetLabel(p.name);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}

// OpenCV decodes to blue, green, red order, so the channels are swapped for the appliers, which
// take red first. If the file cannot be read the matrix stays empty, and colour_applier skips on
// that.
const cv::Mat& colour_page() {
    static const cv::Mat rgb = [] {
        cv::Mat bgr = cv::imread(corpus("1555.007.jpg"), cv::IMREAD_COLOR), out;
        if (!bgr.empty()) cv::cvtColor(bgr, out, cv::COLOR_BGR2RGB);
        return out;
    }();
    return rgb;
}

void colour_applier(benchmark::State& state, bool grey_in_rgb) {
    const cv::Mat& rgb = colour_page();
    if (rgb.empty()) {
        state.SkipWithError("1555.007.jpg is absent");
        return;
    }
    const uint32_t w = uint32_t(rgb.cols), h = uint32_t(rgb.rows);
    std::vector<uint8_t> out(std::size_t(w) * h * 3);
    Grid g = contrast_grid(8, 8);
    QiTileColorTRC* cg = QiTileColorTRCNew(256, 8, 8);
    // The three channels get different curves: red the tile's own, green the next tile's and blue
    // the identity. The modulo wraps the last tile round to tile 0, so i = 16383 reads entry 255.
    for (uint32_t i = 0; i < 64 * 256; ++i) {
        cg->red[i] = g->values[i];
        cg->green[i] = g->values[(i + 256) % (64 * 256)];
        cg->blue[i] = int32_t(i % 256);
    }
    {
        // Equal curves in every tile map each channel through that curve.
        QiTileColorTRC* one = QiTileColorTRCNew(256, 8, 8);
        // Each curve turns v into 255 - v. As all tiles agree, position cannot matter, and the
        // check below allows a difference of 1 for rounding.
        for (uint32_t i = 0; i < 64 * 256; ++i) one->red[i] = one->green[i] = one->blue[i] = int32_t(255 - i % 256);
        QiTileColorTRCApply a;
        QiTileColorTRCApplyInit(&a, one, w, h, QI_LAYOUT_PIXEL);
        QiTileColorTRCApplyToByteChunk(&a, h, rgb.data, out.data());
        for (std::size_t i = 0; i < out.size(); ++i)
            if (std::abs(int(out[i]) - (255 - int(rgb.data[i]))) > 1) wrong("colour applier", "1555");
        QiTileColorTRCDelete(one);
    }
    for (auto _ : state) {
        if (grey_in_rgb) {
            QiTileTRCApply a;
            QiTileTRCApplyInit(&a, g.get(), 0.5f, nullptr, w, h, QI_LAYOUT_PIXEL, QI_COLORSPACE_RGB);
            QiTileTRCApplyToByteChunk(&a, h, rgb.data, out.data());
            QiTileTRCApplyFree(&a);
        } else {
            QiTileColorTRCApply a;
            QiTileColorTRCApplyInit(&a, cg, w, h, QI_LAYOUT_PIXEL);
            QiTileColorTRCApplyToByteChunk(&a, h, rgb.data, out.data());
        }
        benchmark::ClobberMemory();
    }
    QiTileColorTRCDelete(cg);
    state.SetLabel("1555");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}

void histogram(benchmark::State& state, bool ours, std::size_t index) {
    const GreyPage& p = grey_pages().at(index);
    cv::Mat floats;
    p.bytes.convertTo(floats, CV_32F);
    QiRealImage* plane = QiRealImageNewFromByteArray(uint32_t(p.bytes.cols), uint32_t(p.bytes.rows), p.bytes.data, 0);
    QiHistogram h;
    QiHistogramInit(&h, 256, 0.0f, 255.0f);
    const int channels[] = {0};
    const int sizes[] = {256};
    // The half-step offsets give 256 bins of width 1 centred on the whole numbers, so a value of 7
    // lands in bin 7, which covers 6.5 up to 7.5.
    const float range[] = {-0.5f, 255.5f};
    const float* ranges[] = {range};
    cv::Mat cv_hist;
    QiHistogramCompute(&h, plane);
    cv::calcHist(&floats, 1, channels, cv::Mat(), cv_hist, 1, sizes, ranges);
    // OpenCV keeps its counts as floats, which hold whole numbers exactly up to 2^24, so up to
    // that count the two can be compared for equality.
    for (int i = 0; i < 256; ++i)
        if (float(QiHistogramGetValue(&h, uint32_t(i))) != cv_hist.at<float>(i)) wrong("histogram", p.name);
    for (auto _ : state) {
        if (ours) {
            // The bins still hold the counts of the check or of the pass before, so they are
            // cleared each time. calcHist clears its own output by default, so both sides time a
            // fresh count.
            std::memset(h.bins, 0, 256 * 4);
            QiHistogramCompute(&h, plane);
        } else {
            cv::calcHist(&floats, 1, channels, cv::Mat(), cv_hist, 1, sizes, ranges);
        }
        benchmark::ClobberMemory();
    }
    QiHistogramFree(&h);
    QiRealImageDelete(plane);
    state.SetLabel(p.name);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * p.bytes.cols * p.bytes.rows);
}

void grid_decode(benchmark::State& state, bool ours) {
    Grid g = contrast_grid(8, 8);
    const uint32_t n = 64 * 256;
    // Our encoding of the 64 curves, and zlib's of their step bytes (the binary form's body).
    std::vector<uint8_t> encoded(1 << 16);
    std::FILE* f = fmemopen(encoded.data(), encoded.size(), "wb");
    QiTRCCompress c{};
    QiTRCCompressInit(&c, 256);
    for (int t = 0; t < 64; ++t) {
        QiTRCCompressSetTRC(&c, g->values + t * 256);
        QiTRCCompressSave(&c, f, "grid");
    }
    // The length has to be read while the stream is open. Shrinking the vector does not move its
    // memory, so what fclose still has to flush lands in the same buffer.
    encoded.resize(std::size_t(std::ftell(f)));
    std::fclose(f);
    std::vector<uint8_t> steps(n);
    // Each step is the difference from the value before it, and a curve's first is taken from 0,
    // so values 0, 5, 9 become 0, 5, 4. The curves rise within 0 to 255, so each step fits in a
    // byte.
    for (uint32_t i = 0; i < n; ++i) steps[i] = uint8_t(g->values[i] - (i % 256 ? g->values[i - 1] : 0));
    // compressBound gives room for the worst case. compress2 then replaces packed_size with the
    // real length, to which the buffer is cut.
    uLongf packed_size = compressBound(n);
    std::vector<uint8_t> packed(packed_size);
    compress2(packed.data(), &packed_size, steps.data(), n, 9);
    packed.resize(packed_size);
    std::vector<int32_t> curves(n);
    std::vector<uint8_t> inflated(n);
    // Reads the curves back in the order they were saved. SetTRC points the shared c at the
    // destination before each load, and opening and closing the stream is part of each timed pass.
    const auto decode = [&] {
        std::FILE* in = fmemopen(encoded.data(), encoded.size(), "rb");
        for (int t = 0; t < 64; ++t) {
            QiTRCCompressSetTRC(&c, curves.data() + t * 256);
            QiTRCCompressLoad(&c, in, "grid");
        }
        std::fclose(in);
    };
    decode();
    if (std::memcmp(curves.data(), g->values, n * 4) != 0) wrong("grid decode", "8x8");
    for (auto _ : state) {
        if (ours) {
            decode();
        } else {
            // The size is both input and output: uncompress reads it as the room available and
            // overwrites it, so it is set again on each pass. This side ends with the step bytes,
            // while ours ends with the finished curves.
            uLongf out_size = n;
            uncompress(inflated.data(), &out_size, packed.data(), uLong(packed.size()));
        }
        benchmark::ClobberMemory();
    }
    // The work memory serves both the saves and every decode, so it can be released only after the
    // last pass.
    QiFree(c.work);
    state.SetLabel(std::to_string(ours ? encoded.size() : packed.size()) + " bytes");
    // Items here are curve values, 64 * 256 = 16384 a pass, not pixels as in the other benchmarks.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * n);
}

void register_benchmarks() {
    for (std::size_t i = 0; i < grey_pages().size(); ++i) {
        const std::string n = grey_pages()[i].name;
        benchmark::RegisterBenchmark(("grey_applier/ours/" + n).c_str(), grey_applier, true, i);
        benchmark::RegisterBenchmark(("grey_applier/opencv_clahe/" + n).c_str(), grey_applier, false, i);
        benchmark::RegisterBenchmark(("histogram/ours/" + n).c_str(), histogram, true, i);
        benchmark::RegisterBenchmark(("histogram/opencv/" + n).c_str(), histogram, false, i);
        // No goal is set for these: each row shows ours beside its peer.
        benchrows::add({benchrows::info("grey_applier/ours/" + n, "grey_applier/opencv_clahe/" + n),
                        benchrows::info("histogram/ours/" + n, "histogram/opencv/" + n)});
    }
    // The flag picks the applier: false runs the colour one, true the grey one in RGB mode on the
    // same page.
    benchmark::RegisterBenchmark("colour_applier/ours/1555", colour_applier, false);
    benchmark::RegisterBenchmark("grey_applier_rgb/ours/1555", colour_applier, true);
    benchmark::RegisterBenchmark("grid_decode/ours/8x8", grid_decode, true);
    benchmark::RegisterBenchmark("grid_decode/zlib/8x8", grid_decode, false);
    // The colour applier and the RGB mode beside the grey applier on the last grey page (their
    // pages differ: the per-pixel figures are the counters'); the grid's decoding beside zlib's.
    benchrows::add({benchrows::info("colour_applier/ours/1555", "grey_applier/ours/" + grey_pages().back().name),
                    benchrows::info("grey_applier_rgb/ours/1555", "grey_applier/ours/" + grey_pages().back().name),
                    benchrows::info("grid_decode/ours/8x8", "grid_decode/zlib/8x8")});
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    // The toolkit is started before any benchmark can use it and released after the last has run.
    // The status is kept aside so that the release comes before the return. The pages that live
    // until exit are OpenCV matrices, so they do not need the toolkit by then.
    QiInit(0, 0);
    register_benchmarks();
    const int status = benchrows::main(argc, argv);
    QiRelease();
    return status;
}
