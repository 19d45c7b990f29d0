// Grey dilation and erosion by 5 x 1, 1 x 5 and 5 x 5 elements beside Leptonica's
// pixDilateGray / pixErodeGray and OpenCV's cv::dilate / cv::erode, and the
// background-estimate binarization beside pixBackgroundNormSimple followed by
// pixThresholdToBinary; one core, on grey pages made from the corpus's bilevel scans (the
// generated A4 page when the corpus is missing). Before timing, each of our results must
// equal OpenCV's pixel for pixel.
#include "ipw_lept.h"
#include "pages.h"

#include "pixr_binarize_background.h"
#include "pixr_greymorph.h"
#include "strel.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using benchsupport::image_row;
using benchsupport::ipw_state;
using benchsupport::pixel;

// Writes the message to stderr and ends the process with status 1. Being noreturn, it lets callers
// use it as the whole failure branch, with no clean-up or return value after it.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// One grey page held in three forms with equal samples: our raster, Leptonica's PIX and OpenCV's
// Mat. The struct has no destructor and copies share the raw pointers; the static list in pages()
// keeps them until the process ends.
struct Page {
    std::string name;
    Pixr* raster = nullptr;
    Pixr* out = nullptr;  // reused by every run
    PIX* pix = nullptr;
    cv::Mat mat;
};

// Ink 40 on paper 215 with a light ramp and a fixed texture.
Page grey_page(const benchsupport::BilevelPage& p) {
    Page g;
    g.name = p.name;
    if (pixrCreate(ipw_state(), p.width, p.height, 8, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &g.raster))
        fail("pixrCreate");
    g.mat = cv::Mat(p.height, p.width, CV_8U);
    for (int y = 0; y < p.height; ++y) {
        uint32_t* row = image_row(g.raster->u.body, y);
        for (int x = 0; x < p.width; ++x) {
            // Bits run from the most significant down, so x = 10 reads byte 1 shifted right by 5.
            // The shift binds tighter than the &, which then keeps the one bit.
            const bool ink = p.bits[std::size_t(y) * p.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8) & 1;
            // The ramp takes off 0 to 29 and the texture adds 0 to 16, so ink stays within 11 to
            // 56 and paper within 186 to 231. The unsigned subtraction therefore cannot wrap and
            // the sum fits a byte without clamping.
            const unsigned v = (ink ? 40u : 215u) - unsigned(y) * 30u / unsigned(p.height) + unsigned(x * 5 + y * 11) % 17u;
            // The first sample of a word sits in its top byte: x = 5 goes to word 1, shifted left
            // by 16. The OR relies on the new raster starting at zero.
            row[x / 4] |= uint32_t(v) << (24 - 8 * (x % 4));
            g.mat.at<uint8_t>(y, x) = uint8_t(v);
        }
    }
    g.pix = benchsupport::to_pix(g.raster);
    // Made here, outside any timing, so that the morphology runs are handed an existing
    // destination.
    if (pixrCreateLikeClearFrame(ipw_state(), g.raster, &g.out)) fail("pixrCreateLikeClearFrame");
    return g;
}

// Built on first use and never empty: the generated page stands in when there are no scans. At
// most two scans are taken, matching the page arguments 0 and 1 registered below.
const std::vector<Page>& pages() {
    static const std::vector<Page> list = [] {
        std::vector<Page> v;
        const auto& scans = benchsupport::sample_scan_pages();
        if (scans.empty()) {
            v.push_back(grey_page(benchsupport::a4_text_page_300dpi()));
        } else {
            for (std::size_t k = 0; k < scans.size() && k < 2; ++k) v.push_back(grey_page(scans[k]));
        }
        return v;
    }();
    return list;
}

// Clamps the index to the last page. With a single page, argument 1 gives min(1, 0) = 0, so the
// second set of runs repeats page 0 instead of reading past the list.
const Page& page_at(int64_t i) { return pages()[std::min(std::size_t(i), pages().size() - 1)]; }

struct Element {
    int w, h;
    Strel* strel;
};

// The index must be 0, 1 or 2, as morph_args supplies; it is not checked. The elements are created
// once and kept until the process ends.
const Element& element(int which) {
    static const std::vector<Element> list = [] {
        std::vector<Element> v;
        for (auto [w, h] : {std::pair{5, 1}, std::pair{1, 5}, std::pair{5, 5}}) {
            Strel* e = nullptr;
            if (strelCreateBrick(ipw_state(), w, h, &e)) fail("strelCreateBrick");
            v.push_back({w, h, e});
        }
        return v;
    }();
    return list[std::size_t(which)];
}

// Compares every pixel, borders included, so our result must match OpenCV's default border, where
// samples outside the page do not affect the maximum or minimum. The first mismatch ends the
// program with its page and position.
void check(const Page& p, const Element& e, bool dilate) {
    // The page is const, so the call gets the address of a local copy of the pointer; p.out itself
    // keeps its value.
    Pixr* out = p.out;
    if ((dilate ? pixrGrayDilate : pixrGrayErode)(ipw_state(), p.raster, e.strel, &out)) fail("grey morphology");
    cv::Mat theirs;
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(e.w, e.h));
    if (dilate)
        cv::dilate(p.mat, theirs, k);
    else
        cv::erode(p.mat, theirs, k);
    for (int y = 0; y < theirs.rows; ++y)
        for (int x = 0; x < theirs.cols; ++x)
            if (pixel(out->u.body, x, y) != theirs.at<uint8_t>(y, x))
                fail("grey morphology differs from OpenCV on " + p.name + " at " + std::to_string(x) + "," +
                     std::to_string(y));
}

// range(0): page; range(1): element (5 x 1, 1 x 5, 5 x 5); range(2): 1 dilation, 0 erosion.
void ours(benchmark::State& s) {
    const Page& p = page_at(s.range(0));
    const Element& e = element(int(s.range(1)));
    const bool dilate = s.range(2) != 0;
    // Runs before the loop starts the clock, so its cost is not in the figure.
    check(p, e, dilate);
    for (auto _ : s) {
        Pixr* out = p.out;
        if ((dilate ? pixrGrayDilate : pixrGrayErode)(ipw_state(), p.raster, e.strel, &out)) fail("grey morphology");
    }
    s.SetLabel(p.name);
}

void leptonica(benchmark::State& s) {
    const Page& p = page_at(s.range(0));
    const Element& e = element(int(s.range(1)));
    const bool dilate = s.range(2) != 0;
    for (auto _ : s) {
        // Leptonica returns a new image each time, so allocation and release are part of its
        // figure.
        PIX* out = dilate ? pixDilateGray(p.pix, e.w, e.h) : pixErodeGray(p.pix, e.w, e.h);
        pixDestroy(&out);
    }
    s.SetLabel(p.name);
}

void opencv(benchmark::State& s) {
    const Page& p = page_at(s.range(0));
    const Element& e = element(int(s.range(1)));
    const bool dilate = s.range(2) != 0;
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(e.w, e.h));
    // Kept outside the loop: OpenCV reallocates a Mat only when its size or type changes, so just
    // the first iteration allocates.
    cv::Mat out;
    for (auto _ : s) {
        if (dilate)
            cv::dilate(p.mat, out, k);
        else
            cv::erode(p.mat, out, k);
        benchmark::DoNotOptimize(out.data);
    }
    s.SetLabel(p.name);
}

void background_ours(benchmark::State& s) {
    const Page& p = page_at(s.range(0));
    for (auto _ : s) {
        // Starting from null makes each iteration create its result and destroy it, as the
        // Leptonica side also does.
        Pixr* out = nullptr;
        if (pixrBinarizeBackground(ipw_state(), p.raster, 50, &out)) fail("pixrBinarizeBackground");
        pixrDestroy(ipw_state(), &out);
    }
    s.SetLabel(p.name);
}

void background_leptonica(benchmark::State& s) {
    const Page& p = page_at(s.range(0));
    for (auto _ : s) {
        PIX* norm = pixBackgroundNormSimple(p.pix, nullptr, nullptr);
        PIX* out = pixThresholdToBinary(norm, 160);
        pixDestroy(&norm);
        pixDestroy(&out);
    }
    s.SetLabel(p.name);
}

// Gives 2 x 3 x 2 = 12 runs for each function. The arguments become part of the benchmark's name,
// so greymorph_rows has to loop over the same values.
void morph_args(benchmark::internal::Benchmark* b) {
    for (int page = 0; page < 2; ++page)
        for (int el = 0; el < 3; ++el)
            for (int dilate : {1, 0}) b->Args({page, el, dilate});
}

BENCHMARK(ours)->Apply(morph_args)->Unit(benchmark::kMillisecond);
BENCHMARK(leptonica)->Apply(morph_args)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv)->Apply(morph_args)->Unit(benchmark::kMillisecond);
// DenseRange includes both ends, so this runs pages 0 and 1.
BENCHMARK(background_ours)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(background_leptonica)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);

}  // namespace

// No goal is set: each beside its peers, for information.
static const bool greymorph_rows = [] {
    for (int page = 0; page < 2; ++page) {
        for (int el = 0; el < 3; ++el)
            for (int dilate : {1, 0}) {
                // Rebuilds the suffix the benchmark library appends to a name: "/1/2/0" is page 1,
                // the 5 x 5 element, erosion.
                const std::string n = "/" + std::to_string(page) + "/" + std::to_string(el) + "/" + std::to_string(dilate);
                benchrows::add({benchrows::info("ours" + n, "leptonica" + n), benchrows::info("ours" + n, "opencv" + n)});
            }
        const std::string n = "/" + std::to_string(page);
        benchrows::add({benchrows::info("background_ours" + n, "background_leptonica" + n)});
    }
    return true;
}();

BENCHROWS_MAIN();
