// The bilevel core beside its peers, one core, on the corpus scans (and the generated A4
// text page when the corpus is missing): logic operations, counts and one-colour tests
// beside memcpy of the page; 3 x 3 dilation and erosion, dilation by element 24 (1 x 19),
// the hit-or-miss transform by element 46 and opening by element 37 (50 x 1) beside
// Leptonica's DWA bricks and pixHMT, and 3 x 3 dilation and erosion beside OpenCV's on the
// page as 8 bits; the blank-page test on near-blank pages beside its steps done with
// Leptonica. Every pair is checked once, before timing, to give the same pixels away from
// the page edges (Leptonica's erosion takes the outside as set, ours as clear).
#include "ipw_bench.h"
#include "pages.h"

#include "pixr_blank.h"
#include "pixr_logic.h"
#include "pixr_morph.h"
#include "pixr_ops.h"
#include "pixr_rasterop.h"
#include "strel_manager.h"
#include "rows.h"

#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using benchsupport::BilevelPage;
using benchsupport::ipw_state;

// Only the first scan of the corpus is used, so all rows of a run concern the same page.
const BilevelPage& bench_page() {
    const auto& scans = benchsupport::sample_scan_pages();
    return scans.empty() ? benchsupport::a4_text_page_300dpi() : scans.front();
}

// Owns one raster and destroys it at the end of the scope. The address of p is passed straight to
// calls that fill it in. A holder must not be copied, as both copies would then destroy the same
// raster.
struct PixrHold {
    Pixr* p = nullptr;
    ~PixrHold() { pixrDestroy(ipw_state(), &p); }
};
// pixDestroy wants the address of a pointer, so that it can clear it; the by-value parameter
// provides one.
struct PixDel {
    void operator()(PIX* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<PIX, PixDel>;

PixPtr to_pix(const Pixr* r) {
    const PixrBody& b = r->u.body;
    PixPtr pix(pixCreate(b.width, b.height, 1));
    l_uint32* data = pixGetData(pix.get());
    const int wpl = pixGetWpl(pix.get());
    // Both libraries keep the leftmost pixel in the top bit of a 32-bit word, so rows are copied
    // as words without reordering. A width of 33 takes two words, 8 bytes, including the unused
    // bits past the right edge. The frame stays behind, as each row starts at the page's first
    // pixel.
    for (int y = 0; y < b.height; ++y)
        std::memcpy(data + y * wpl, benchsupport::framed_row1(b, y), std::size_t(wpl) * 4);
    return pix;
}

// Pixels of ours and Leptonica's equal at least `margin` pixels inside the page.
bool same_inside(const Pixr* ours, PIX* theirs, int margin) {
    // Both images must have the same size. Pixel 37 is read from word 1 at shift 26. A page no
    // larger than twice the margin has no pixels to compare and counts as equal.
    const PixrBody& b = ours->u.body;
    for (int y = margin; y < b.height - margin; ++y)
        for (int x = margin; x < b.width - margin; ++x) {
            const uint32_t w = benchsupport::framed_row1(b, y)[x / 32];
            l_uint32 v = 0;
            pixGetPixel(theirs, x, y, &v);
            if (((w >> (31 - x % 32)) & 1u) != v) return false;
        }
    return true;
}

// The element is first made available by number and then looked up. It stays with the manager:
// callers here do not destroy it, unlike the elements they create themselves.
Strel* predefined(int n) {
    Strel* e = nullptr;
    if (strelGetPredefined(ipw_state(), n) || strelMgrLookup(ipw_state(), n, &e)) std::abort();
    return e;
}

// The inputs shared by the checks and the timings. page, clear, full, pix and grey are left
// unchanged after construction, while out is scratch that the benchmarks overwrite, so nothing may
// rely on its contents.
struct Pages {
    PixrHold page, clear, full, out;
    PixPtr pix;
    cv::Mat grey;
    std::size_t bytes = 0;
    Pages() {
        const BilevelPage& p = bench_page();
        page.p = benchsupport::framed_bilevel(p);
        // These two start as copies of the page only to get its size and layout; their pixels are
        // replaced just below.
        clear.p = benchsupport::framed_bilevel(p);
        full.p = benchsupport::framed_bilevel(p);
        pixrClear(ipw_state(), clear.p);
        const uint8_t one = 1;
        pixrFillRect(ipw_state(), full.p, nullptr, &one);
        // Gives out the page's size from the start, since pixrLogicOp needs an existing raster to
        // combine into.
        if (pixrCopyAddFrame(ipw_state(), page.p, &out.p)) std::abort();
        pix = to_pix(page.p);
        grey = cv::Mat(p.height, p.width, CV_8U);
        // Ink becomes 255 and paper 0. OpenCV's dilation takes the largest neighbour, so this way
        // round it grows the ink as the bilevel one does; inverted, it would shrink it. The source
        // bits are packed from the top: x = 10 is in byte 1 at shift 5.
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                grey.at<uint8_t>(y, x) = (p.bits[std::size_t(y) * p.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8)) & 1 ? 255 : 0;
        // Page rows only, without the frame rows above and below, but with the full stride of each
        // row.
        bytes = std::size_t(page.p->u.body.stride) * std::size_t(p.height);
    }
};

Pages& pages() {
    static Pages p;
    return p;
}

// ---- Checks, once ----

void check_morph(const char* what, IPErrorCode (*op)(IPWState*, Pixr*, Strel*, Pixr**), Strel* e,
                 PIX* theirs, int margin) {
    // Takes over the Leptonica result and destroys it, which lets the callers pass a call's result
    // directly. A failed operation and a differing pixel both end the process.
    PixrHold ours;
    if (op(ipw_state(), pages().page.p, e, &ours.p) || !same_inside(ours.p, theirs, margin)) {
        std::fprintf(stderr, "%s: ours and Leptonica's differ\n", what);
        std::abort();
    }
    pixDestroy(&theirs);
}

// Runs while the program's static objects are set up, so a difference stops the process before
// main, and the checks are made even when a filter selects a single benchmark.
bool checked = [] {
    Pages& p = pages();
    Strel* b33 = nullptr;
    Strel* b119 = nullptr;
    Strel* b120 = nullptr;
    strelCreateBrick(ipw_state(), 3, 3, &b33);
    strelCreateBrick(ipw_state(), 1, 19, &b119);
    // An even length has no middle pixel, so the origin must be given. With another one the result
    // would be shifted and the comparison would fail.
    strelCreateFilled(ipw_state(), 1, 20, 0, 10, &b120);  // Leptonica's centre of an even length
    setMsgSeverity(L_SEVERITY_ERROR);
    // The 19-long DWA brick is composed as 20 long (below), checked as such.
    check_morph("dilate 3x3", pixrDilate, b33, pixDilateBrickDwa(nullptr, p.pix.get(), 3, 3), 2);
    // The margins exceed the reach of each element, so the differing treatment of the outside
    // cannot show: 3 x 3 reaches 1 pixel and gets 2, length 19 reaches 9 and gets 20, length 20
    // reaches 10 and gets 21, and the opening by 50 reaches 49 and gets 60.
    check_morph("erode 3x3", pixrErode, b33, pixErodeBrickDwa(nullptr, p.pix.get(), 3, 3), 2);
    check_morph("dilate 1x19", pixrDilate, b119, pixDilateBrick(nullptr, p.pix.get(), 1, 19), 20);
    check_morph("dilate 1x20", pixrDilate, b120, pixDilateCompBrickDwa(nullptr, p.pix.get(), 1, 19), 21);
    check_morph("open 50x1", pixrOpen, predefined(37), pixOpenBrick(nullptr, p.pix.get(), 50, 1), 60);
    // X is a set pixel at the origin and each o a pixel that must be clear, so the pattern matches
    // a set pixel with eight clear neighbours. On our side pixrErode does the same with element
    // 46, which carries the clear positions itself.
    SEL* sel = selCreateFromString("ooooXoooo", 3, 3, "isolated");
    check_morph("hmt 46", pixrErode, predefined(46), pixHMT(nullptr, p.pix.get(), sel), 2);
    selDestroy(&sel);
    strelDestroy(ipw_state(), &b33);
    strelDestroy(ipw_state(), &b119);
    strelDestroy(ipw_state(), &b120);
    // OpenCV's 3 x 3 on the 8-bit page against ours, inside.
    cv::Mat dil;
    cv::dilate(p.grey, dil, cv::Mat::ones(3, 3, CV_8U));
    PixrHold ours;
    // The brick checked above was made here by hand; this compares the predefined element 41, the
    // one that is timed, with OpenCV's 3 x 3.
    Strel* e = predefined(41);
    if (pixrDilate(ipw_state(), p.page.p, e, &ours.p)) std::abort();
    for (int y = 1; y < dil.rows - 1; ++y)
        for (int x = 1; x < dil.cols - 1; ++x)
            if (((benchsupport::framed_row1(ours.p->u.body, y)[x / 32] >> (31 - x % 32)) & 1u) != (dil.at<uint8_t>(y, x) != 0))
                std::abort();
    int64_t n = 0;
    l_int32 lept = 0;
    // A count involves no neighbours, so the totals must agree over the whole page, edges
    // included.
    pixrCountOnPixels(ipw_state(), p.page.p, &n);
    pixCountPixels(p.pix.get(), &lept, nullptr);
    if (n != lept) std::abort();
    return true;
}();

// Every row is given the size of the 1-bit page, whatever format the library works on, so the
// rates compare as pages per second.
void bytes_per_run(benchmark::State& s) {
    s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(pages().bytes));
    s.counters["page_MB"] = double(pages().bytes) / 1e6;
}

// ---- Logic, counts, tests beside memcpy ----

void memcpy_page(benchmark::State& s) {
    Pages& p = pages();
    std::vector<unsigned char> dst(p.bytes);
    for (auto _ : s) {
        // Skips the 32 frame rows above the page, so the copy covers just the rows counted in
        // bytes.
        std::memcpy(dst.data(), p.page.p->u.body.framedOrigin + 32 * p.page.p->u.body.stride, p.bytes);
        benchmark::DoNotOptimize(dst.data());
    }
    bytes_per_run(s);
}
BENCHMARK(memcpy_page);

// out is both the second operand and the destination, so each pass works on the result of the one
// before.
void logic_op(benchmark::State& s) {
    Pages& p = pages();
    for (auto _ : s)
        if (pixrLogicOp(ipw_state(), p.page.p, int32_t(s.range(0)), p.out.p)) std::abort();
    bytes_per_run(s);
}
// The value of each constant becomes part of the row's name, such as logic_op/1, and the table at
// the end refers to the rows by these numbers.
BENCHMARK(logic_op)->Arg(LOGIC_OR)->Arg(LOGIC_AND)->Arg(LOGIC_XOR)->Arg(LOGIC_ANDNOT)->Arg(LOGIC_COPY)->Arg(LOGIC_COPY_NOT);

void count_on_pixels(benchmark::State& s) {
    int64_t n = 0;
    for (auto _ : s)
        if (pixrCountOnPixels(ipw_state(), pages().page.p, &n)) std::abort();
    bytes_per_run(s);
}
BENCHMARK(count_on_pixels);

// On a clear page the answer needs every pixel to be looked at; a page with ink could be decided
// at its first set pixel. The full page does the same for pixrIsFull.
void is_empty_clear_page(benchmark::State& s) {
    int32_t a = 0;
    for (auto _ : s)
        if (pixrIsEmpty(ipw_state(), pages().clear.p, &a) || !a) std::abort();
    bytes_per_run(s);
}
BENCHMARK(is_empty_clear_page);

void is_full_full_page(benchmark::State& s) {
    int32_t a = 0;
    for (auto _ : s)
        if (pixrIsFull(ipw_state(), pages().full.p, &a) || !a) std::abort();
    bytes_per_run(s);
}
BENCHMARK(is_full_full_page);

// ---- Morphology ----

void ours(benchmark::State& s, IPErrorCode (*op)(IPWState*, Pixr*, Strel*, Pixr**), int n) {
    // The element is fetched before the loop, and the result goes into the shared out raster, so
    // neither looking up nor creating it is timed.
    Strel* e = predefined(n);
    Pages& p = pages();
    for (auto _ : s)
        if (op(ipw_state(), p.page.p, e, &p.out.p)) std::abort();
    bytes_per_run(s);
}
BENCHMARK_CAPTURE(ours, dilate_3x3_el41, pixrDilate, 41);
BENCHMARK_CAPTURE(ours, erode_3x3_el41, pixrErode, 41);
BENCHMARK_CAPTURE(ours, dilate_1x19_el24, pixrDilate, 24);
BENCHMARK_CAPTURE(ours, hmt_el46, pixrErode, 46);
BENCHMARK_CAPTURE(ours, open_50x1_el37, pixrOpen, 37);

void lept(benchmark::State& s, PIX* (*op)(PIX*, PIX*, l_int32, l_int32), int w, int h) {
    Pages& p = pages();
    // With a destination of the right size Leptonica writes the result into it, which matches ours
    // reusing out.
    PIX* out = pixCreateTemplate(p.pix.get());
    for (auto _ : s) op(out, p.pix.get(), w, h);
    pixDestroy(&out);
    bytes_per_run(s);
}
BENCHMARK_CAPTURE(lept, dilate_3x3_dwa, pixDilateBrickDwa, 3, 3);
BENCHMARK_CAPTURE(lept, erode_3x3_dwa, pixErodeBrickDwa, 3, 3);
// The DWA set has no 19-long brick (pixDilateBrickDwa only complains); its composite
// form dilates by the nearest composable length, 20 = 5 x 4, so the exact raster-operation
// brick is timed beside it.
BENCHMARK_CAPTURE(lept, dilate_1x19_rop, pixDilateBrick, 1, 19);
BENCHMARK_CAPTURE(lept, dilate_1x20_comp_dwa, pixDilateCompBrickDwa, 1, 19);
BENCHMARK_CAPTURE(lept, open_50x1_dwa, pixOpenBrickDwa, 50, 1);

// pixHMT takes a SEL instead of a width and height, so it cannot go through lept and repeats its
// setup here.
void lept_hmt_46(benchmark::State& s) {
    Pages& p = pages();
    SEL* sel = selCreateFromString("ooooXoooo", 3, 3, "isolated");
    PIX* out = pixCreateTemplate(p.pix.get());
    for (auto _ : s) pixHMT(out, p.pix.get(), sel);
    pixDestroy(&out);
    selDestroy(&sel);
    bytes_per_run(s);
}
BENCHMARK(lept_hmt_46);

void opencv_3x3(benchmark::State& s) {
    Pages& p = pages();
    // OpenCV may otherwise split the work over several threads, while the other rows use one core.
    cv::setNumThreads(1);
    const cv::Mat k = cv::Mat::ones(3, 3, CV_8U);
    cv::Mat out;
    for (auto _ : s) {
        if (s.range(0)) cv::erode(p.grey, out, k);
        else cv::dilate(p.grey, out, k);
    }
    // The 8-bit page is about eight times the size of the 1-bit one. Its real size is shown here,
    // as the byte rate still counts the 1-bit page.
    s.counters["page_MB_8bit"] = double(p.grey.total()) / 1e6;
    bytes_per_run(s);
}
BENCHMARK(opencv_3x3)->Arg(0)->Arg(1)->ArgName("erode");

// ---- Blank-page test ----

struct NearBlank {
    PixrHold page;
    PixPtr pix;
    NearBlank() {
        const BilevelPage& p = bench_page();
        page.p = benchsupport::framed_bilevel(p);
        // The scan gives only the size; its ink is cleared before the specks are drawn.
        pixrClear(ipw_state(), page.p);
        // A fixed start makes the same specks in every run. The unsigned arithmetic wraps around
        // at 32 bits, which the generator relies on.
        uint32_t seed = 72;
        for (int i = 0; i < 3000; ++i) {  // scanner dust: specks, pairs and a few small blobs
            seed = seed * 1664525u + 1013904223u;
            // Leaves room for the largest speck, 4 wide and 2 high: x is at most width - 5, so its
            // last column is width - 2.
            const int x = int(seed % uint32_t(p.width - 4)), y = int((seed >> 8) % uint32_t(p.height - 4));
            // i = 0 gives a speck 4 wide and 2 high, i = 10 one of 2 by 2, i = 3 a pair side by
            // side and i = 1 a single pixel.
            const int size = i % 10 == 0 ? 2 : 1;
            for (int j = 0; j < size; ++j)
                for (int k = 0; k < (i % 3 == 0 ? 2 : 1) * size; ++k) pixrSetPixel(ipw_state(), page.p, x + k, y + j, 1);
        }
        // Made after the specks are drawn, so that both libraries see the same page.
        pix = to_pix(page.p);
    }
};

NearBlank& near_blank() {
    static NearBlank n;
    return n;
}

void blank_ours(benchmark::State& s) {
    int16_t blank = 0;
    for (auto _ : s)
        if (pixrIsBlankPage(ipw_state(), near_blank().page.p, &blank)) std::abort();
    // Shows the verdict beside the time, so a changed answer is noticed.
    s.counters["blank"] = blank;
    bytes_per_run(s);
}
BENCHMARK(blank_ours);

// The same steps with Leptonica: count, crop 0.3 inch, three hit-or-miss openings removed,
// 8-connected components with their boxes and pixel counts.
void blank_leptonica(benchmark::State& s) {
    PIX* page = near_blank().pix.get();
    // The patterns match a lone pixel, a pair side by side and a pair one above the other, each
    // ringed by clear pixels. Larger specks fit none of them and remain for the component step.
    SEL* sels[3] = {selCreateFromString("ooooXoooo", 3, 3, "px"),
                    selCreateFromString("oooo" "oXxo" "oooo", 3, 4, "h"),
                    selCreateFromString("ooo" "oXo" "oxo" "ooo", 4, 3, "v")};
    double weight = 0;
    for (auto _ : s) {
        l_int32 n = 0;
        pixCountPixels(page, &n, nullptr);
        // At 300 dpi 0.3 inch is 90 pixels, taken off each side, so a page 2480 wide keeps 2300.
        // The clip is a new image, which leaves the shared page intact for the next pass.
        BOX* box = boxCreate(90, 90, pixGetWidth(page) - 180, pixGetHeight(page) - 180);
        PIX* inner = pixClipRectangle(page, box, nullptr);
        for (SEL* sel : sels) {
            PIX* opened = pixOpenGeneralized(nullptr, inner, sel);
            // Subtracts in place, so each pattern is tried on what the ones before have left.
            pixSubtract(inner, inner, opened);
            pixDestroy(&opened);
        }
        PIXA* pixa = nullptr;
        BOXA* boxa = pixConnComp(inner, &pixa, 8);
        NUMA* counts = pixaCountPixels(pixa);
        // counts has one entry for each component, so this is the number of components left, not
        // their pixels.
        weight = numaGetCount(counts);
        numaDestroy(&counts);
        boxaDestroy(&boxa);
        pixaDestroy(&pixa);
        pixDestroy(&inner);
        boxDestroy(&box);
    }
    for (SEL*& sel : sels) selDestroy(&sel);
    s.counters["components"] = weight;
    bytes_per_run(s);
}
BENCHMARK(blank_leptonica);

}  // namespace

// No goal is set: each beside memcpy of the page or its peers, for information.
BENCHROWS(benchrows::info("logic_op/1", "memcpy_page"), benchrows::info("logic_op/2", "memcpy_page"),
          benchrows::info("logic_op/3", "memcpy_page"), benchrows::info("logic_op/4", "memcpy_page"),
          benchrows::info("logic_op/5", "memcpy_page"), benchrows::info("logic_op/6", "memcpy_page"),
          benchrows::info("count_on_pixels", "memcpy_page"), benchrows::info("is_empty_clear_page", "memcpy_page"),
          benchrows::info("is_full_full_page", "memcpy_page"),
          benchrows::info("ours/dilate_3x3_el41", "lept/dilate_3x3_dwa"),
          benchrows::info("ours/dilate_3x3_el41", "opencv_3x3/erode:0"),
          benchrows::info("ours/erode_3x3_el41", "lept/erode_3x3_dwa"),
          benchrows::info("ours/erode_3x3_el41", "opencv_3x3/erode:1"),
          benchrows::info("ours/dilate_1x19_el24", "lept/dilate_1x19_rop"),
          benchrows::info("ours/dilate_1x19_el24", "lept/dilate_1x20_comp_dwa"),
          benchrows::info("ours/hmt_el46", "lept_hmt_46"), benchrows::info("ours/open_50x1_el37", "lept/open_50x1_dwa"),
          benchrows::info("blank_ours", "blank_leptonica"));

BENCHROWS_MAIN();
