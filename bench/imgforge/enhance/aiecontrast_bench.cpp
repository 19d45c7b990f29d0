// The contrast analyzer and the local contrast step beside their peers, one core, one run:
// "contrast" (fed 32 lines a call) beside OpenCV's calcHist + equalizeHist on
// lucasta.047.jpg, 1555.007.jpg (decoded to grey) and the 300 dpi A4 grey page, goal at
// least their speed; and the local contrast step at max size 512 (reduction, exposure
// curve, the toolkit's enhancement) beside the toolkit's own enhancement run on that
// working image, goal within 1.3 times its time. Before timing, the contrast table must be
// nondecreasing and span more than half the range, and both enhancement runs must decide
// to enhance.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_session.h"
#include "enhance/aie_lce.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "qi_toolkit.h"
#include "rows.h"

namespace {

// Two comparisons share the grey pages, which are loaded once and handed out by reference. In the
// first, run_contrast feeds a page to the operation, which fills a 1024-entry table, and
// contrast_opencv works on the same bytes. In the second, lce_step times only the run of the local
// contrast step on rows collected with the clock stopped, while lce_toolkit times the toolkit
// calls on an image already reduced to the same working size. Both of these keep their toolkit use
// between QiInit and QiRelease and report an error if the last iteration did not enhance.
struct Page {
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey;
};
using PageOf = const Page& (*)();

const Page& lucasta() {
    static const Page p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("lucasta.047.jpg", true);
        return Page{j.width, j.height, j.pixels};
    }();
    return p;
}
const Page& book() {
    static const Page p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg("1555.007.jpg", true);
        return Page{j.width, j.height, j.pixels};
    }();
    return p;
}
const Page& a4() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        return Page{g.width, g.height, g.pixels};
    }();
    return p;
}

// One contrast analysis of the page; false when it fails.
bool run_contrast(const Page& page, std::vector<int>& trc) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = QENG_COLOR_GRAY_LINEAR;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    trc.resize(1024);
    // The caller reuses one vector, so the table is set back to the identity before each run;
    // otherwise a run would start from the result of the one before.
    for (int i = 0; i < 1024; ++i) trc[std::size_t(i)] = i;
    // The path is meant to match no file, which keeps a configuration installed on the machine
    // from influencing the measurement.
    static const char* const none = "/nonexistent/aieClassic.dat";
    QEngWord argv[] = {QEngWord("config:s"), QEngWord(none), 0, QEngWord("trc:v"), QEngWord(trc.data()), 0,
                       QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("contrast", argv, &st) == 1;
    const std::size_t line = std::size_t(page.width);
    for (int y = 0; ok && y < page.height; y += 32) {
        // The final chunk is cut to the lines that remain, so the read never passes the end of the
        // page: 70 lines go in as 32, 32 and 6.
        const int n = std::min(32, page.height - y);
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = const_cast<std::uint8_t*>(page.grey.data()) + std::size_t(y) * line;
        in->lines = n;
        in->bytes = int(std::size_t(n) * line);
        ok = QEngCallProcess(st) == 1;
    }
    // This also runs after a failed call, and is skipped when the start left no state.
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

void contrast_ours(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.grey.empty()) return state.SkipWithError("the sample scan is absent");
    std::vector<int> trc;
    // The run comes first because the other two tests read the table it fills. The ends must lie
    // at least 512 apart, half of the 1024 levels; a table from 100 to 700 spans 600 and passes.
    if (!run_contrast(page, trc) || !std::is_sorted(trc.begin(), trc.end()) || trc.back() - trc.front() < 512)
        return state.SkipWithError("contrast gave no table");
    for (auto _ : state) benchmark::DoNotOptimize(run_contrast(page, trc));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.grey.size()));
}

void contrast_opencv(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.grey.empty()) return state.SkipWithError("the sample scan is absent");
    cv::setNumThreads(1);
    const cv::Mat img(page.height, page.width, CV_8UC1, const_cast<std::uint8_t*>(page.grey.data()));
    // The outputs live outside the loop, so OpenCV allocates them in the first iteration and
    // reuses them afterwards.
    cv::Mat hist, eq;
    const int channels[] = {0}, sizes[] = {256};
    const float range[] = {0, 256};
    const float* ranges[] = {range};
    for (auto _ : state) {
        cv::calcHist(&img, 1, channels, cv::Mat(), hist, 1, sizes, ranges);
        // equalizeHist counts its own histogram and does not use hist, so each iteration of the
        // peer goes over the page's values for two histograms.
        cv::equalizeHist(img, eq);
        benchmark::DoNotOptimize(eq.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.grey.size()));
}

// The local contrast step over the A4 grey page at max size 512.
void lce_step(benchmark::State& state) {
    using namespace imgforge::enhance;
    const Page& page = a4();
    QiInit(0, 0);
    ParamSets p;
    AieLog log;
    bool performed = false;
    for (auto _ : state) {
        // Each iteration needs a fresh LocalContrast with all rows taken in. That preparation is
        // kept off the clock; the destruction of l at the end of the iteration is on it.
        state.PauseTiming();
        LocalContrast l;
        AieError err;
        bool ok = l.init(p, true, true, 256, page.width, page.height, false, log, err);
        // A failed init or row ends the feeding and also skips the run below, which leaves
        // performed false.
        for (int y = 0; ok && y < page.height; ++y) {
            Row row;
            row.width = page.width;
            row.y = y;
            // The row points into the page itself, one byte per pixel, so row y starts at y *
            // width.
            row.grey = page.grey.data() + std::size_t(y) * std::size_t(page.width);
            ok = l.take_row(row);
        }
        // Set after init so that init cannot overwrite it, and before run, which works with this
        // limit.
        l.max_size = 512;
        state.ResumeTiming();
        ok = ok && l.run({}, 0.0, false, log, err);
        // Overwritten in each iteration, so the check after the loop judges the last one.
        performed = ok && l.performed;
    }
    QiRelease();
    if (!performed) state.SkipWithError("the step did not enhance");
}

// The toolkit's own enhancement on the 512-pixel working image.
void lce_toolkit(benchmark::State& state) {
    const Page& page = a4();
    QiInit(0, 0);
    // The size comes from the enhancement code's own function with the same limit of 512 that
    // lce_step sets, so both sides work on images of equal size.
    const std::array<int, 2> size = imgforge::enhance::lce_working_size(page.width, page.height, 512);
    QiColorImage* full = QiColorImageNew(std::uint32_t(page.width), std::uint32_t(page.height), QI_COLORSPACE_GRAY);
    QiColorImageFromByteArray(full, page.grey.data(), 0, page.height, 0);
    QiColorImage* work = nullptr;
    // The reduction is done once before the loop, so the peer's time holds no resizing. The full
    // image is no longer needed once work exists.
    QiColorImageResize(full, size[0], size[1], &work);
    QiColorImageDelete(full);
    bool performed = false;
    for (auto _ : state) {
        // New objects in each iteration keep one run's results out of the next. Creating and
        // deleting them is part of the measured time.
        QiLocalContrastEnhancement* lce = QiLocalContrastEnhancementNew(256, 8, 8);
        QiTileTRC* grid = QiTileTRCNew(256, 8, 8);
        // The grid is passed by address, so the call can change the pointer; the deletion below
        // uses whatever it holds afterwards.
        QiLocalContrastEnhancementGetNewTRCsTune(lce, work, 3.0f, 40.0f, 0.626f, 4, 0.0f, 4, &grid);
        // The decision has to be read before the object is deleted.
        performed = lce->decision == 1;
        QiTileTRCDelete(grid);
        QiLocalContrastEnhancementDelete(lce);
    }
    // The working image is deleted while the toolkit is still initialised, and QiRelease comes
    // last.
    QiColorImageDelete(work);
    QiRelease();
    if (!performed) state.SkipWithError("the toolkit did not enhance");
}

// The second argument becomes the part of the name after the slash, which the rows below refer to;
// the third is the page function passed to the benchmark.
BENCHMARK_CAPTURE(contrast_ours, lucasta, lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(contrast_opencv, lucasta, lucasta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(contrast_ours, book_1555, book)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(contrast_opencv, book_1555, book)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(contrast_ours, a4_grey, a4)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(contrast_opencv, a4_grey, a4)->Unit(benchmark::kMillisecond);
BENCHMARK(lce_step)->Unit(benchmark::kMillisecond);
BENCHMARK(lce_toolkit)->Unit(benchmark::kMillisecond);

// The contrast rows compare speeds, where 1.0 means at least as fast as the peer. The last row
// compares times: if the toolkit took 10 ms, the step could take up to 13 ms.
BENCHROWS(benchrows::speed_at_least("contrast_ours/lucasta", "contrast_opencv/lucasta", 1.0),
          benchrows::speed_at_least("contrast_ours/book_1555", "contrast_opencv/book_1555", 1.0),
          benchrows::speed_at_least("contrast_ours/a4_grey", "contrast_opencv/a4_grey", 1.0),
          benchrows::at_most("lce_step", "lce_toolkit", 1.3));

}  // namespace

int main(int argc, char** argv) {
    const benchsupport::EngineSession engine;
    return benchrows::main(argc, argv);
}
