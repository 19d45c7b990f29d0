// The image toolkit's plane work beside OpenCV, one core, on the same planes: bytes to
// floats beside convertTo, nearest resize to 0.6 of the size beside cv::resize
// (INTER_NEAREST), RGB to YIQ beside cv::transform, and transposition beside cv::transpose.
// Planes: feyn.tif as 0/255 samples, lucasta.047.jpg, the 300 dpi A4 grey page, and
// 1555.007.jpg for colour. Each of our outputs is checked once before timing.
#include <benchmark/benchmark.h>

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
#include "qi_image.h"
#include "rows.h"
#include "testsupport.h"

namespace {

// The toolkit's benchmarks read the bytes and OpenCV's resize and transpose read the floats, so
// the two must hold the same values.
struct GreyPlane {
    std::string name;
    cv::Mat bytes;   // CV_8U
    cv::Mat floats;  // CV_32F, the same samples
};

struct PlaneDelete {
    void operator()(QiRealImage* p) const noexcept { QiRealImageDelete(p); }
};
using Plane = std::unique_ptr<QiRealImage, PlaneDelete>;
struct ImageDelete {
    void operator()(QiColorImage* p) const noexcept { QiColorImageDelete(p); }
};
using Image = std::unique_ptr<QiColorImage, ImageDelete>;

std::string corpus(const char* name) { return (testsupport::corpus_dir() / name).string(); }

// Converts without scaling, so a byte of 200 becomes 200.0f. The floats are a separate buffer:
// call this after the bytes are filled, as later changes to them do not carry over.
void finish(GreyPlane& p) { p.bytes.convertTo(p.floats, CV_32F); }

// Built on the first call and kept until exit. An absent page is left out and the later ones move
// down, so an index is only meaningful against this vector.
const std::vector<GreyPlane>& grey_planes() {
    static const std::vector<GreyPlane> planes = [] {
        std::vector<GreyPlane> out;
        for (const auto& scan : benchsupport::sample_scan_pages()) {
            if (scan.name != "feyn.tif") continue;
            GreyPlane p{"feyn", cv::Mat(scan.height, scan.width, CV_8U), {}};
            for (int y = 0; y < scan.height; ++y)
                for (int x = 0; x < scan.width; ++x) {
                    // The scan packs eight pixels to a byte, with the leftmost in the highest bit.
                    // For x = 10 this reads byte 1 of the row, and the next line shifts by 7 - 2 =
                    // 5.
                    const std::uint8_t byte = scan.bits[std::size_t(y) * scan.bytes_per_row + std::size_t(x / 8)];
                    // A set bit is ink and becomes 0; a clear bit becomes 255.
                    p.bytes.at<std::uint8_t>(y, x) = (byte >> (7 - x % 8)) & 1 ? 0 : 255;
                }
            finish(p);
            out.push_back(std::move(p));
        }
        cv::Mat lucasta = cv::imread(corpus("lucasta.047.jpg"), cv::IMREAD_GRAYSCALE);
        if (!lucasta.empty()) {
            GreyPlane p{"lucasta", lucasta, {}};
            finish(p);
            out.push_back(std::move(p));
        }
        const auto& a4 = benchsupport::a4_grey_page_300dpi();
        GreyPlane p{"a4_grey", cv::Mat(a4.height, a4.width, CV_8U).clone(), {}};
        std::memcpy(p.bytes.data, a4.pixels.data(), a4.pixels.size());
        finish(p);
        out.push_back(std::move(p));
        return out;
    }();
    return planes;
}

// 1555.007.jpg as RGB floats, interleaved for OpenCV and planar for us.
struct ColourPage {
    cv::Mat rgb;  // CV_32FC3
    Image ours;
};
// When the file is absent, both members stay empty, and rgb_to_yiq tests for that before using
// them.
const ColourPage& colour_page() {
    static const ColourPage page = [] {
        ColourPage p;
        cv::Mat bgr = cv::imread(corpus("1555.007.jpg"), cv::IMREAD_COLOR);
        if (bgr.empty()) return p;
        cv::Mat rgb8;
        cv::cvtColor(bgr, rgb8, cv::COLOR_BGR2RGB);
        rgb8.convertTo(p.rgb, CV_32FC3);
        // Made from the same RGB bytes as the float matrix, so both sides convert equal samples.
        // The unique_ptr takes ownership of the new image.
        p.ours.reset(QiColorImageNewFromByteArray(uint32_t(rgb8.cols), uint32_t(rgb8.rows),
                                                  QI_COLORSPACE_RGB, rgb8.data, QI_LAYOUT_PIXEL));
        return p;
    }();
    return page;
}

// Gives each caller a plane of its own, made from the bytes, as the source for the toolkit's
// resize and transposition.
Plane plane_of(const GreyPlane& g) {
    return Plane(QiRealImageNewFromByteArray(uint32_t(g.bytes.cols), uint32_t(g.bytes.rows),
                                             g.bytes.data, 0));
}

[[noreturn]] void wrong(const char* what, const std::string& name) {
    std::fprintf(stderr, "%s: our output is wrong on %s\n", what, name.c_str());
    std::exit(1);
}

void bytes_to_floats(benchmark::State& state, bool ours, std::size_t index) {
    const GreyPlane& g = grey_planes().at(index);
    Plane plane(QiRealImageNew(uint32_t(g.bytes.cols), uint32_t(g.bytes.rows)));
    QiRealImageFromByteArray(plane.get(), g.bytes.data, 0, g.bytes.rows, 0);
    // An exact byte comparison is fair because 0 to 255 are all exactly representable as floats.
    // It goes row by row, since each plane row has its own pointer.
    for (int y = 0; y < g.bytes.rows; ++y)
        if (std::memcmp(plane->rows[y], g.floats.ptr<float>(y), std::size_t(g.bytes.cols) * 4) != 0)
            wrong("bytes to floats", g.name);
    // Allocated at the final size and type, so convertTo reuses it and the loop times no
    // allocation.
    cv::Mat out(g.bytes.rows, g.bytes.cols, CV_32F);
    for (auto _ : state) {
        if (ours)
            QiRealImageFromByteArray(plane.get(), g.bytes.data, 0, g.bytes.rows, 0);
        else
            g.bytes.convertTo(out, CV_32F);
        benchmark::ClobberMemory();
    }
    state.SetLabel(g.name);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * g.bytes.cols * g.bytes.rows);
}

void nearest_resize(benchmark::State& state, bool ours, std::size_t index) {
    const GreyPlane& g = grey_planes().at(index);
    Plane src = plane_of(g);
    // Multiplies before dividing, since 3 / 5 alone would be 0 in integers. The result is rounded
    // down: 1001 columns give 3003 / 5 = 600.
    const int w = g.bytes.cols * 3 / 5, h = g.bytes.rows * 3 / 5;
    Plane dst(QiRealImageNew(uint32_t(w), uint32_t(h)));
    // A second, non-owning pointer to dst's plane, as the resize takes the address of a pointer.
    // The check reads through dst, so it relies on the result being written into this very plane.
    QiRealImage* slot = dst.get();
    QiRealImageResize(src.get(), w, h, &slot);
    // Each result sample is the source sample at its cell's centre.
    const float fx = float(g.bytes.cols) / float(w), fy = float(g.bytes.rows) / float(h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            if (dst->rows[r][c] != src->rows[int((r + 0.5) * fy)][int((c + 0.5) * fx)])
                wrong("nearest resize", g.name);
    cv::Mat out;
    for (auto _ : state) {
        if (ours)
            QiRealImageResize(src.get(), w, h, &slot);
        else
            cv::resize(g.floats, out, cv::Size(w, h), 0, 0, cv::INTER_NEAREST);
        benchmark::ClobberMemory();
    }
    state.SetLabel(g.name);
    // Counts result samples, not source samples, so the rate is not directly comparable with that
    // of the other grey benchmarks.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * w * h);
}

void transpose(benchmark::State& state, bool ours, std::size_t index) {
    const GreyPlane& g = grey_planes().at(index);
    Plane src = plane_of(g);
    // Starts null, so the first call creates the plane. dst then owns it, while slot goes on
    // pointing at it and hands the timed calls a plane of the right size.
    QiRealImage* slot = nullptr;
    QiRealImageTranspose(src.get(), &slot);
    Plane dst(slot);
    cv::Mat out;
    cv::transpose(g.floats, out);
    // Transposition only moves samples, so the rows must match OpenCV's bit for bit. The output
    // has as many rows as the source has columns.
    for (int y = 0; y < out.rows; ++y)
        if (std::memcmp(dst->rows[y], out.ptr<float>(y), std::size_t(out.cols) * 4) != 0)
            wrong("transpose", g.name);
    for (auto _ : state) {
        if (ours)
            QiRealImageTranspose(src.get(), &slot);
        else
            cv::transpose(g.floats, out);
        benchmark::ClobberMemory();
    }
    state.SetLabel(g.name);
    state.SetItemsProcessed(std::int64_t(state.iterations()) * g.bytes.cols * g.bytes.rows);
}

void rgb_to_yiq(benchmark::State& state, bool ours) {
    const ColourPage& page = colour_page();
    if (!page.ours) {
        // Marks this benchmark as failed and leaves the others to run. The return is needed, since
        // the code below reads the image.
        state.SkipWithError("1555.007.jpg is absent");
        return;
    }
    // OpenCV is given the toolkit's own coefficients, nine floats in row order, so the check
    // compares the arithmetic and not two definitions of YIQ.
    const float* m = QiColorSpaceGetConversionMatrix(QI_COLORSPACE_RGB, QI_COLORSPACE_YIQ);
    const cv::Matx33f matrix(m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]);
    Image yiq(QiColorImageNew(uint32_t(page.rgb.cols), uint32_t(page.rgb.rows), QI_COLORSPACE_YIQ));
    QiColorImageFromColorImage(yiq.get(), page.ours.get());
    cv::Mat out;
    cv::transform(page.rgb, out, matrix);
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            for (int c = 0; c < 3; ++c)
                if (std::fabs(yiq->planes[c].rows[y][x] - out.at<cv::Vec3f>(y, x)[c]) > 1e-3f)
                    wrong("RGB to YIQ", "1555");
    for (auto _ : state) {
        if (ours)
            QiColorImageFromColorImage(yiq.get(), page.ours.get());
        else
            cv::transform(page.rgb, out, matrix);
        benchmark::ClobberMemory();
    }
    state.SetLabel("1555");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * page.rgb.cols * page.rgb.rows);
}

// Each name is operation, side and page, as in "transpose/ours/feyn", and the rows must spell it
// the same way. Calling grey_planes() here loads the grey pages before any timing.
void register_benchmarks() {
    for (std::size_t i = 0; i < grey_planes().size(); ++i) {
        const std::string n = grey_planes()[i].name;
        for (bool ours : {true, false}) {
            const std::string who = ours ? "ours/" : "opencv/";
            benchmark::RegisterBenchmark(("bytes_to_floats/" + who + n).c_str(), bytes_to_floats, ours, i);
            benchmark::RegisterBenchmark(("nearest_resize/" + who + n).c_str(), nearest_resize, ours, i);
            benchmark::RegisterBenchmark(("transpose/" + who + n).c_str(), transpose, ours, i);
        }
        // No goal is set for these: each row shows ours beside its peer.
        for (const char* op : {"bytes_to_floats/", "nearest_resize/", "transpose/"})
            benchrows::add({benchrows::info(op + std::string("ours/") + n, op + std::string("opencv/") + n)});
    }
    // Registered even when the colour page is absent; the benchmark then reports the error itself.
    benchmark::RegisterBenchmark("rgb_to_yiq/ours/1555", rgb_to_yiq, true);
    benchmark::RegisterBenchmark("rgb_to_yiq/opencv/1555", rgb_to_yiq, false);
    benchrows::add({benchrows::info("rgb_to_yiq/ours/1555", "rgb_to_yiq/opencv/1555")});
}

}  // namespace

int main(int argc, char** argv) {
    // Keeps OpenCV from spreading its work over several threads, which would make the comparison
    // with one core unfair.
    cv::setNumThreads(1);
    register_benchmarks();
    return benchrows::main(argc, argv);
}
