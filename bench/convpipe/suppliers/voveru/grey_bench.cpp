// The grey tools beside memcpy and their peers, one core, on grey pages made from the corpus
// scans (the generated A4 page when the corpus is missing): thresholds at the top bit, at a
// level and in a band beside cv::threshold and Leptonica's pixThresholdToBinary; threshold
// by map; whitening outside a mask; absolute difference, sum and clipped difference beside
// cv::absdiff; strength-3 smoothing beside cv::blur and pixBlockconvGray. The threshold
// is checked once against Leptonica's and the difference against OpenCV's before timing.
// Each figure is set against memcpy of the larger of the bytes it reads or writes.
#include "ipw_bench.h"
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_greyarith.h"
#include "pixr_greymaskop.h"
#include "pixr_ops.h"
#include "pixr_sharpen.h"
#include "pixr_threshold.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using benchsupport::image_row;
using benchsupport::ipw_state;
using benchsupport::pixel;

struct Hold {
    Pixr* p = nullptr;
    ~Hold() { pixrDestroy(ipw_state(), &p); }
};

// A grey page from the first bilevel scan: ink dark, paper light, a slow gradient and a
// little texture, so that every level range is met.
Pixr* grey_from(const benchsupport::BilevelPage& page) {
    Pixr* r = nullptr;
    if (pixrCreate(ipw_state(), page.width, page.height, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &r)) std::abort();
    for (int y = 0; y < page.height; ++y) {
        uint32_t* row = image_row(r->u.body, y);
        for (int x = 0; x < page.width; ++x) {
            const bool ink = (page.bits[std::size_t(y) * page.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8)) & 1;
            const unsigned v = (ink ? 30u : 190u) + unsigned(x + y) * 40u / unsigned(page.width + page.height) +
                               unsigned(x * 7 + y * 13) % 23u;
            row[x / 4] |= uint32_t(v > 255 ? 255 : v) << (24 - 8 * (x % 4));
        }
    }
    return r;
}

struct Pages {
    Hold grey, other, map, mask, work, out8, out1;
    benchsupport::PixPtr pix;
    cv::Mat mat, mat2;
    std::size_t page_bytes = 0;
    Pages() {
        const auto& scans = benchsupport::sample_scan_pages();
        if (scans.empty()) {
            grey.p = benchsupport::framed_grey_page();
            Pixr* copy = nullptr;
            if (pixrCopyAddFrame(ipw_state(), grey.p, &copy)) std::abort();
            grey.p = copy;
        } else {
            grey.p = grey_from(scans.front());
        }
        const PixrBody& g = grey.p->u.body;
        if (pixrCopyAddFrame(ipw_state(), grey.p, &other.p) || pixrInvert(ipw_state(), grey.p, &other.p)) std::abort();
        if (pixrCopyAddFrame(ipw_state(), other.p, &map.p) || pixrCopyAddFrame(ipw_state(), grey.p, &work.p)) std::abort();
        mask.p = scans.empty() ? benchsupport::framed_bilevel(benchsupport::a4_text_page_300dpi()) : benchsupport::framed_bilevel(scans.front());
        if (mask.p->u.body.width != g.width || mask.p->u.body.height != g.height) {
            pixrDestroy(ipw_state(), &mask.p);
            if (pixrThreshold(ipw_state(), grey.p, 0, 127, IPW_THRESHOLD_INSIDE, &mask.p)) std::abort();
        }
        pix.reset(benchsupport::to_pix(grey.p));
        mat = cv::Mat(g.height, g.width, CV_8U);
        mat2 = cv::Mat(g.height, g.width, CV_8U);
        for (int y = 0; y < g.height; ++y)
            for (int x = 0; x < g.width; ++x) {
                mat.at<uint8_t>(y, x) = uint8_t(pixel(g, x, y));
                mat2.at<uint8_t>(y, x) = uint8_t(pixel(other.p->u.body, x, y));
            }
        page_bytes = std::size_t(g.width) * std::size_t(g.height);
    }
};

Pages& pages() {
    static Pages p;
    return p;
}

bool checked = [] {
    Pages& p = pages();
    setMsgSeverity(L_SEVERITY_ERROR);
    Hold ours;
    if (pixrThreshold(ipw_state(), p.grey.p, 0, 127, IPW_THRESHOLD_INSIDE, &ours.p)) std::abort();
    PIX* theirs = pixThresholdToBinary(p.pix.get(), 128);
    if (!benchsupport::same_pixels(ours.p, theirs, 0)) {
        std::fprintf(stderr, "threshold: ours and Leptonica's differ\n");
        std::abort();
    }
    pixDestroy(&theirs);
    Hold diff;
    cv::Mat cvdiff;
    cv::absdiff(p.mat, p.mat2, cvdiff);
    if (pixrAbsDiffGray(ipw_state(), p.grey.p, p.other.p, &diff.p)) std::abort();
    for (int y = 0; y < cvdiff.rows; ++y)
        for (int x = 0; x < cvdiff.cols; ++x)
            if (pixel(diff.p->u.body, x, y) != cvdiff.at<uint8_t>(y, x)) {
                std::fprintf(stderr, "absdiff: ours and OpenCV's differ\n");
                std::abort();
            }
    return true;
}();

// bytes: the larger of what the run reads and writes, in pages of 8-bit samples.
void per_run(benchmark::State& s, double page_multiple) {
    const double bytes = double(pages().page_bytes) * page_multiple;
    s.SetBytesProcessed(int64_t(double(s.iterations()) * bytes));
    s.counters["MB"] = bytes / 1e6;
}

void memcpy_pages(benchmark::State& s) {
    const std::size_t n = pages().page_bytes * std::size_t(s.range(0));
    std::vector<unsigned char> a(n, 1), b(n);
    for (auto _ : s) {
        std::memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
    }
    per_run(s, double(s.range(0)));
}
BENCHMARK(memcpy_pages)->Arg(1)->Arg(2);

// ---- Thresholds: read one page, write an eighth ----

void threshold(benchmark::State& s, int32_t low, int32_t high, int32_t mode) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrThreshold(ipw_state(), p.grey.p, low, high, mode, &p.out1.p)) std::abort();
    per_run(s, 1);
}
BENCHMARK_CAPTURE(threshold, top_bit_0_127, 0, 127, IPW_THRESHOLD_INSIDE);
BENCHMARK_CAPTURE(threshold, below_0_99, 0, 99, IPW_THRESHOLD_INSIDE);
BENCHMARK_CAPTURE(threshold, at_160_255, 160, 255, IPW_THRESHOLD_INSIDE);
BENCHMARK_CAPTURE(threshold, band_100_200, 100, 200, IPW_THRESHOLD_INSIDE);
BENCHMARK_CAPTURE(threshold, outside_100_200, 100, 200, IPW_THRESHOLD_OUTSIDE);

void threshold_by_map(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrThresholdByMap(ipw_state(), p.grey.p, p.map.p, IPW_THRESHOLD_INSIDE, &p.out1.p)) std::abort();
    per_run(s, 2);
}
BENCHMARK(threshold_by_map);

void lept_threshold_to_binary(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s) {
        PIX* out = pixThresholdToBinary(p.pix.get(), 128);
        pixDestroy(&out);
    }
    per_run(s, 1);
}
BENCHMARK(lept_threshold_to_binary);

void opencv_threshold(benchmark::State& s) {
    Pages& p = pages();
    cv::setNumThreads(1);
    cv::Mat out;
    for (auto _ : s) cv::threshold(p.mat, out, 127, 255, cv::THRESH_BINARY_INV);
    per_run(s, 1);
}
BENCHMARK(opencv_threshold);

// ---- Grey by mask: read a page, write a page ----

void gray_mask_op(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrGrayMaskOp(ipw_state(), p.grey.p, p.mask.p, int32_t(s.range(0)), &p.out8.p)) std::abort();
    per_run(s, 1);
}
BENCHMARK(gray_mask_op)->Arg(16)->Arg(28);

void gray_mask_select(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrGrayMaskSelect(ipw_state(), p.grey.p, p.other.p, p.mask.p, &p.out8.p)) std::abort();
    per_run(s, 2);
}
BENCHMARK(gray_mask_select);

// ---- Arithmetic: read two pages, write one ----

void arithmetic(benchmark::State& s, IPErrorCode (*op)(IPWState*, Pixr*, Pixr*, Pixr**)) {
    Pages& p = pages();
    for (auto _ : s)
        if (op(ipw_state(), p.grey.p, p.other.p, &p.out8.p)) std::abort();
    per_run(s, 2);
}
BENCHMARK_CAPTURE(arithmetic, absdiff, pixrAbsDiffGray);
BENCHMARK_CAPTURE(arithmetic, add, pixrAddGray);
BENCHMARK_CAPTURE(arithmetic, subtract_clipped, pixrSubtractGrayClipped);
BENCHMARK_CAPTURE(arithmetic, average, pixrAverageGray);
BENCHMARK_CAPTURE(arithmetic, min, pixrMinGray);

void opencv_absdiff(benchmark::State& s) {
    Pages& p = pages();
    cv::setNumThreads(1);
    cv::Mat out;
    for (auto _ : s) cv::absdiff(p.mat, p.mat2, out);
    per_run(s, 2);
}
BENCHMARK(opencv_absdiff);

// ---- Smoothing: read a page, write a page ----

void smooth3(benchmark::State& s) {
    Pages& p = pages();
    // The destination as a pipeline keeps it: made and touched once, untimed, as memcpy's is.
    if (pixrSmooth3x3(ipw_state(), p.grey.p, 3, &p.out8.p)) std::abort();
    for (auto _ : s)
        if (pixrSmooth3x3(ipw_state(), p.grey.p, 3, &p.out8.p)) std::abort();
    per_run(s, 1);
}
BENCHMARK(smooth3);

void smooth3_in_place(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrSmooth3x3InPlace(ipw_state(), p.work.p, 3, 1)) std::abort();
    per_run(s, 1);
}
BENCHMARK(smooth3_in_place);

void opencv_blur(benchmark::State& s) {
    Pages& p = pages();
    cv::setNumThreads(1);
    cv::Mat out;
    for (auto _ : s) cv::blur(p.mat, out, cv::Size(3, 3));
    per_run(s, 1);
}
BENCHMARK(opencv_blur);

void lept_blockconv_gray(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s) {
        PIX* out = pixBlockconvGray(p.pix.get(), nullptr, 1, 1);
        pixDestroy(&out);
    }
    per_run(s, 1);
}
BENCHMARK(lept_blockconv_gray);

}  // namespace

// No goal is set: each figure beside memcpy of the pages it reads or writes, and beside its peers.
BENCHROWS(benchrows::info("threshold/top_bit_0_127", "memcpy_pages/1"),
          benchrows::info("threshold/top_bit_0_127", "opencv_threshold"),
          benchrows::info("threshold/top_bit_0_127", "lept_threshold_to_binary"),
          benchrows::info("threshold/below_0_99", "memcpy_pages/1"), benchrows::info("threshold/at_160_255", "memcpy_pages/1"),
          benchrows::info("threshold/band_100_200", "memcpy_pages/1"),
          benchrows::info("threshold/outside_100_200", "memcpy_pages/1"),
          benchrows::info("threshold_by_map", "memcpy_pages/2"), benchrows::info("lept_threshold_to_binary", "memcpy_pages/1"),
          benchrows::info("opencv_threshold", "memcpy_pages/1"), benchrows::info("gray_mask_op/16", "memcpy_pages/1"),
          benchrows::info("gray_mask_op/28", "memcpy_pages/1"), benchrows::info("gray_mask_select", "memcpy_pages/2"),
          benchrows::info("arithmetic/absdiff", "memcpy_pages/2"), benchrows::info("arithmetic/absdiff", "opencv_absdiff"),
          benchrows::info("arithmetic/add", "memcpy_pages/2"), benchrows::info("arithmetic/subtract_clipped", "memcpy_pages/2"),
          benchrows::info("arithmetic/subtract_clipped", "opencv_absdiff"),
          benchrows::info("arithmetic/average", "memcpy_pages/2"), benchrows::info("arithmetic/min", "memcpy_pages/2"),
          benchrows::info("opencv_absdiff", "memcpy_pages/2"), benchrows::info("smooth3", "memcpy_pages/1"),
          benchrows::info("smooth3", "opencv_blur"), benchrows::info("smooth3", "lept_blockconv_gray"),
          benchrows::info("smooth3_in_place", "memcpy_pages/1"), benchrows::info("opencv_blur", "memcpy_pages/1"),
          benchrows::info("lept_blockconv_gray", "memcpy_pages/1"));

BENCHROWS_MAIN();
