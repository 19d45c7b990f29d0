// selections and jpecmseg beside their peers, one core, on the same pages (the 300 dpi A4
// RGB page and the corpus colour scan 1555.007.jpg, as scanline planes):
//   composite  selections running "blur 5 5" inside a diamond over the middle quarter of
//              the page, beside blur of that window alone plus nmerge of the page with the
//              blurred window and its mask (goal: at most 1.1 times those two together);
//   mask only  selections with a blur of 20 and no inner operation, beside memcpy of the
//              mask it makes (goal: at least 0.3 times memcpy's speed), and mask_floor,
//              the copies of its output's bytes alone (the window's columns cut from the
//              page's lines into 32-line chunks, and a finished mask);
//   jpecmseg   on the encoding-cost map of the A4 page (grey, quality 85, as the JPEG
//              toolkit writes it), beside cv::connectedComponentsWithStats of the map
//              thresholded at its valley (goal: at least OpenCV's speed).
// Before timing, the composite's output must equal the peers' (blur of the window merged
// onto the page by the selection's mask).
#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "rows.h"
#include "codecs/jpegtk.h"
#include "corpus_jpeg.h"
#include "engine_run.h"
#include "engine_session.h"
#include "ops/filters/jpecmseg.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_jpegtk.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A raster as the engine lays scanline lines out.
struct Raster {
    std::string name;
    int width = 0, height = 0, parts = 0, masks = 0;
    Bytes rows;
    std::size_t line() const { return std::size_t(width) * std::size_t(parts + masks); }
    QEngGenericHeader header() const {
        const int photometry = parts == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
        return benchsupport::scanline_header(width, height, parts, photometry, masks);
    }
};

Raster planes_of(const std::string& name, int w, int h, const std::uint8_t* rgb) {
    Raster r{name, w, h, 3, 0, Bytes(std::size_t(w) * std::size_t(h) * 3)};
    for (int y = 0; y < h; ++y)
        for (int c = 0; c < 3; ++c)
            for (int x = 0; x < w; ++x)
                r.rows[(std::size_t(y) * 3 + std::size_t(c)) * std::size_t(w) + std::size_t(x)] =
                    rgb[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3 + std::size_t(c)];
    return r;
}

const Raster& a4() {
    static const Raster r = [] {
        const auto& p = benchsupport::a4_colour_page_300dpi();
        return planes_of("A4", p.width, p.height, p.pixel.data());
    }();
    return r;
}

const Raster& scan() {
    static const Raster r = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("1555.007.jpg");
        return j.channels == 3 ? planes_of("1555.007", j.width, j.height, j.pixels.data()) : Raster{};
    }();
    return r;
}

// One run of an operation over its inputs fed 32 lines of the first a call; input k > 0
// lies at offset rows down the first and is fed the lines that meet the call's. The output
// rows when keep is given.
bool run_engine(const char* name, std::vector<QEngWord> args, const std::vector<const Raster*>& ins, int offset,
                Bytes* keep) {
    std::vector<QEngGenericHeader> hs;
    for (const Raster* r : ins) hs.push_back(r->header());
    std::vector<benchsupport::EngineInput> inputs;
    for (std::size_t k = 0; k < ins.size(); ++k)
        inputs.push_back({benchsupport::header_of(hs[k]), ins[k]->rows.data(), ins[k]->line(), ins[k]->height,
                          k == 0 ? 0 : offset});
    return benchsupport::run_engine(name, std::move(args), inputs, 32, keep).ok;
}

const char* const diamond = "Selection:\nPoly:\n0.5 0.25\n0.75 0.5\n0.5 0.75\n0.25 0.5\n";
int five = 5, twenty = 20;

std::vector<QEngWord> composite_args() {
    return {QEngWord("selection:s"), QEngWord(diamond), 0, QEngWord("selection_qengine:s"), QEngWord("blur"), 0,
            QEngWord("size:ii"), QEngWord(&five), QEngWord(&five), 0};
}

// The selection's window and its mask, as the mask-only mode gives them (window rows, with
// the mask part after the image parts).
struct Window {
    int x = 0, y = 0;
    Raster image;  // the page cut to the window
    Bytes mask;
};

Window window_of(const Raster& page) {
    Window w;
    Bytes out;
    if (!run_engine("selections", {QEngWord("selection:s"), QEngWord(diamond), 0}, {&page}, 0, &out)) return w;
    // The diamond spans the middle half of each axis: the window's place, as crop takes it.
    w.x = int(0.25 * page.width + 0.4999), w.y = int(0.25 * page.height + 0.4999);
    const int ww = int(0.75 * page.width + 0.5) - w.x, wh = int(0.75 * page.height + 0.5) - w.y;
    w.image = Raster{page.name + " window", ww, wh, 3, 0, {}};
    const std::size_t line = std::size_t(ww) * 4;
    if (out.size() != line * std::size_t(wh)) return Window{};
    for (int y = 0; y < wh; ++y) {
        w.image.rows.insert(w.image.rows.end(), out.begin() + long(line * std::size_t(y)),
                            out.begin() + long(line * std::size_t(y) + std::size_t(ww) * 3));
        w.mask.insert(w.mask.end(), out.begin() + long(line * std::size_t(y) + std::size_t(ww) * 3),
                      out.begin() + long(line * std::size_t(y + 1)));
    }
    return w;
}

// The blurred window with the selection as its mask part, as nmerge's foreground.
Raster with_mask(const Raster& blurred, const Bytes& mask) {
    Raster r{blurred.name, blurred.width, blurred.height, 3, 1, {}};
    const std::size_t w = std::size_t(blurred.width);
    for (int y = 0; y < blurred.height; ++y) {
        r.rows.insert(r.rows.end(), blurred.rows.begin() + long(std::size_t(y) * 3 * w),
                      blurred.rows.begin() + long(std::size_t(y + 1) * 3 * w));
        r.rows.insert(r.rows.end(), mask.begin() + long(std::size_t(y) * w), mask.begin() + long(std::size_t(y + 1) * w));
    }
    return r;
}

using PageOf = const Raster& (*)();

void composite(benchmark::State& state, PageOf page_of) {
    const Raster& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    Bytes ours;
    if (!run_engine("selections", composite_args(), {&page}, 0, &ours)) return state.SkipWithError("selections failed");
    for (auto _ : state) benchmark::DoNotOptimize(run_engine("selections", composite_args(), {&page}, 0, nullptr));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.width * page.height);
    state.counters["Mpx"] = double(page.width) * page.height / 1e6;
}

void peers(benchmark::State& state, PageOf page_of) {
    const Raster& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    const Window w = window_of(page);
    if (w.image.rows.empty()) return state.SkipWithError("no window");
    const std::vector<QEngWord> blur_args = {QEngWord("size:ii"), QEngWord(&five), QEngWord(&five), 0};
    int offset[2] = {w.x, w.y};
    const std::vector<QEngWord> merge_args = {QEngWord("offset:#i"), QEngWord(&offset[0]), QEngWord(&offset[1]), 0};
    Raster blurred = w.image;
    blurred.rows.clear();
    if (!run_engine("blur", blur_args, {&w.image}, 0, &blurred.rows)) return state.SkipWithError("blur failed");
    const Raster fore = with_mask(blurred, w.mask);
    Bytes merged, ours;
    if (!run_engine("nmerge", merge_args, {&page, &fore}, w.y, &merged) ||
        !run_engine("selections", composite_args(), {&page}, 0, &ours))
        return state.SkipWithError("nmerge failed");
    if (merged != ours) return state.SkipWithError("selections differs from blur and nmerge");
    // The blurred window becomes the foreground in place: its mask part is the selection's.
    for (auto _ : state) {
        benchmark::DoNotOptimize(run_engine("blur", blur_args, {&w.image}, 0, nullptr));
        benchmark::DoNotOptimize(run_engine("nmerge", merge_args, {&page, &fore}, w.y, nullptr));
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.width * page.height);
}

void mask_only(benchmark::State& state, PageOf page_of) {
    const Raster& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    const std::vector<QEngWord> args = {QEngWord("selection:s"), QEngWord(diamond), 0, QEngWord("selection_blur:i"),
                                        QEngWord(&twenty), 0};
    Bytes out;
    if (!run_engine("selections", args, {&page}, 0, &out)) return state.SkipWithError("selections failed");
    for (auto _ : state) benchmark::DoNotOptimize(run_engine("selections", args, {&page}, 0, nullptr));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size() / 4));
}

void mask_memcpy(benchmark::State& state, PageOf page_of) {
    const Raster& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    const std::size_t bytes = std::size_t(page.width) * std::size_t(page.height);
    Bytes from(bytes, 7), to(bytes);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), bytes);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

// The least the mask-only path can do with its bytes: each output line's image planes cut
// from their places in the page's line (the window's columns of each plane, three quarters
// of the output) and a finished mask row (the rest) written after them, into a buffer of 32
// lines used again for every chunk, as the operation hands out its chunks; no mask worked
// out. Before timing, its planes must be the operation's. Its speed is counted in mask bytes
// as mask_only's is: beside mask_memcpy it is the floor of the mask-only row's ratio.
void mask_floor(benchmark::State& state, PageOf page_of) {
    const Raster& page = page_of();
    if (page.rows.empty()) return state.SkipWithError("no page");
    const std::vector<QEngWord> args = {QEngWord("selection:s"), QEngWord(diamond), 0, QEngWord("selection_blur:i"),
                                        QEngWord(&twenty), 0};
    Bytes out;
    if (!run_engine("selections", args, {&page}, 0, &out)) return state.SkipWithError("selections failed");
    // The diamond's window as crop takes it, widened by half the blur and held to the page.
    const int m = twenty / 2, W = page.width, H = page.height;
    const int x0 = std::max(0, int(0.25 * W + 0.4999) - m), y0 = std::max(0, int(0.25 * H + 0.4999) - m);
    const int x1 = std::min(W, int(0.75 * W + 0.5) + m), y1 = std::min(H, int(0.75 * H + 0.5) + m);
    const std::size_t ww = std::size_t(x1 - x0), wh = std::size_t(y1 - y0), line = 4 * ww;
    if (line * wh != out.size()) return state.SkipWithError("the output is not the window");
    const Bytes mask_row(ww, 200);
    const auto cut = [&](std::size_t y, std::uint8_t* to) {
        const std::uint8_t* from = page.rows.data() + (std::size_t(y0) + y) * page.line() + std::size_t(x0);
        for (std::size_t c = 0; c < 3; ++c) std::memcpy(to + c * ww, from + c * std::size_t(W), ww);
        std::memcpy(to + 3 * ww, mask_row.data(), ww);
    };
    Bytes chunk(32 * line);
    for (std::size_t y = 0; y < wh; ++y) {
        cut(y, chunk.data());
        if (std::memcmp(chunk.data(), out.data() + y * line, 3 * ww) != 0)
            return state.SkipWithError("the floor's planes are not the operation's");
    }
    for (auto _ : state) {
        for (std::size_t y = 0; y < wh; ++y) cut(y, chunk.data() + (y % 32) * line);
        benchmark::DoNotOptimize(chunk.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size() / 4));
}

// The A4 page's encoding-cost map: the grey page coded at quality 85, its map as the
// toolkit writes it.
const Raster& a4_map() {
    static const Raster r = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        FILE* jpeg = std::tmpfile();
        jpeg_compress_struct c{};
        jpeg_error_mgr e{};
        c.err = jpeg_std_error(&e);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, jpeg);
        c.image_width = JDIMENSION(g.width);
        c.image_height = JDIMENSION(g.height);
        c.input_components = 1;
        c.in_color_space = JCS_GRAYSCALE;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, 85, TRUE);
        jpeg_start_compress(&c, TRUE);
        for (int y = 0; y < g.height; ++y) {
            JSAMPROW row[1] = {const_cast<JSAMPLE*>(g.pixels.data() + std::size_t(y) * std::size_t(g.width))};
            jpeg_write_scanlines(&c, row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::rewind(jpeg);
        FILE* ecm = std::tmpfile();
        imgforge::jpegtk::StatePtr s = imgforge::jpegtk::new_state();
        Raster map;
        if (imgforge::jpegtk::open_input(*s, jpeg) == 0) {
            s->outfile = ecm;
            if (JP_write_ecm(s.get(), 0) == 0) {
                map = Raster{"A4 map", s->mcu_cols, s->mcu_rows, 1, 0, {}};
                const long n = long(map.width) * map.height;
                std::fseek(ecm, -n, SEEK_END);
                map.rows.resize(std::size_t(n));
                if (std::fread(map.rows.data(), 1, map.rows.size(), ecm) != map.rows.size()) map.rows.clear();
            }
        }
        std::fclose(jpeg);
        std::fclose(ecm);
        return map;
    }();
    return r;
}

void jpecmseg(benchmark::State& state) {
    const Raster& map = a4_map();
    if (map.rows.empty()) return state.SkipWithError("no map");
    const std::vector<QEngWord> args = {QEngWord("noscale:"), 0};
    Bytes plane;
    if (!run_engine("jpecmseg", args, {&map}, 0, &plane) || plane.size() != map.rows.size())
        return state.SkipWithError("jpecmseg failed");
    for (auto _ : state) benchmark::DoNotOptimize(run_engine("jpecmseg", args, {&map}, 0, nullptr));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * map.width * map.height);
    state.counters["regions_px"] = double(std::count_if(plane.begin(), plane.end(), [](std::uint8_t v) { return v != 0; }));
}

// The threshold jpecmseg takes, so that both label the same pixels.
int valley(const Bytes& map) {
    std::int64_t h[256] = {};
    for (std::uint8_t v : map) ++h[v];
    return imgforge::filters::jpecm::valley(h);
}

void opencv_components(benchmark::State& state) {
    const Raster& map = a4_map();
    if (map.rows.empty()) return state.SkipWithError("no map");
    const cv::Mat m(map.height, map.width, CV_8U, const_cast<std::uint8_t*>(map.rows.data()));
    const int t = valley(map.rows);
    int regions = 0;
    for (auto _ : state) {
        cv::Mat bin, labels, stats, centroids;
        cv::threshold(m, bin, t, 255, cv::THRESH_BINARY);
        regions = cv::connectedComponentsWithStats(bin, labels, stats, centroids, 8, CV_16U);
        benchmark::DoNotOptimize(labels.data);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * map.width * map.height);
    state.counters["regions"] = regions;
}

const benchsupport::EngineSession session;

}  // namespace

BENCHMARK_CAPTURE(composite, a4, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(peers, a4_blur_window_and_nmerge, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(composite, scan_1555, scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(peers, scan_1555_blur_window_and_nmerge, scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_only, a4_blur_20, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_memcpy, a4, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_floor, a4, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_only, scan_1555_blur_20, scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_memcpy, scan_1555, scan)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(mask_floor, scan_1555, scan)->Unit(benchmark::kMillisecond);
BENCHMARK(jpecmseg)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_components)->Unit(benchmark::kMillisecond);

BENCHROWS(benchrows::at_most("composite/a4", "peers/a4_blur_window_and_nmerge", 1.1),
          benchrows::at_most("composite/scan_1555", "peers/scan_1555_blur_window_and_nmerge", 1.1),
          benchrows::speed_at_least("mask_only/a4_blur_20", "mask_memcpy/a4", 0.3),
          benchrows::info("mask_floor/a4", "mask_memcpy/a4"),
          benchrows::speed_at_least("mask_only/scan_1555_blur_20", "mask_memcpy/scan_1555", 0.3),
          benchrows::info("mask_floor/scan_1555", "mask_memcpy/scan_1555"),
          benchrows::at_most("jpecmseg", "opencv_components", 1.0));
BENCHROWS_MAIN();
