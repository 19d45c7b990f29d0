// The classic enhancement analysis beside its peer, one core, one run, on the 300 dpi A4
// colour page and the corpus JPEGs: aieinfoClassic (every analyzer, fed 32 lines a call)
// beside what its chain's measuring costs in OpenCV: resize to fit 512 x 512 (INTER_AREA),
// cvtColor to grey and calcHist of the grey plane. The goal: aieinfoClassic within three
// times the peer's time. Before timing, aieinfoClassic must give its one record.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

// Each page is loaded once into a Page and handed to both sides through a PageOf function, so
// loading stays outside the timed loops. run_classic describes the page in a header, starts the
// operation by name, feeds it in chunks and adds up the bytes it sends; classic compares that sum
// with the expected record size before timing. opencv_peer does its resize, grey conversion and
// histogram on the same bytes. both_on registers the pair under one label and adds the row that
// compares them, and main must do this before the benchmarks run.
struct Page {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> pix;  // pixel-interleaved
};

using PageOf = const Page& (*)();

// Each name makes its own instance with its own static page. The names are constexpr arrays
// because a string literal cannot be a template argument.
template <const char* name>
const Page& corpus() {
    static const Page p = [] {
        const testsupport::JpegPage j = testsupport::read_corpus_jpeg(name);
        return Page{j.width, j.height, j.channels, j.pixels};
    }();
    return p;
}
constexpr char book_name[] = "1555.007.jpg", lucasta_name[] = "lucasta.047.jpg", w91_name[] = "w91frag.jpg";

const Page& a4() {
    static const Page p = [] {
        const auto& c = benchsupport::a4_colour_page_300dpi();
        return Page{c.width, c.height, 3, c.pixel};
    }();
    return p;
}

// One analysis; the record's bytes.
std::size_t run_classic(const Page& page) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.type = QENG_HDR_TYPE_INTERNAL;
    h.imageParts = unsigned(page.channels);
    for (int k = 0; k < page.channels; ++k) h.bitsPerSample[k] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.photometry = page.channels == 3 ? QENG_COLOR_RGB_LINEAR : QENG_COLOR_GRAY_LINEAR;
    // Called last, once the channel count, depth, size and interleave it may draw on are set.
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    QEngWord argv[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("aieinfoClassic", argv, &st) == 1;
    const std::size_t line = std::size_t(page.channels) * std::size_t(page.width);
    std::size_t got = 0;
    for (int y = 0; ok && y < page.height;) {
        // The last chunk takes what is left: a page of 100 lines goes in as 32, 32, 32 and 4.
        const int n = std::min(32, page.height - y);
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = const_cast<std::uint8_t*>(page.pix.data()) + std::size_t(y) * line;
        in->lines = n;
        in->bytes = int(std::size_t(n) * line);
        // The end is tested before y moves on. With 100 lines the fourth chunk has y = 96 and n =
        // 4, and 96 + 4 reaches the height, so it alone carries the flag.
        in->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
        y += n;
        ok = QEngCallProcess(st) == 1;
        const QEngChunk* o = st->outChunks[0];
        if (ok && o != nullptr && o->data != nullptr) got += std::size_t(o->bytes);
    }
    // The state is ended after a failed call too; the pointer is still null if the start gave no
    // state.
    if (st != nullptr) QEngAbsoluteCallEnd(st);
    // A failure returns 0, which can never equal the record size that classic expects.
    return ok ? got : 0;
}

void classic(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pix.empty()) return state.SkipWithError("no page");
    // The expected size is 160 + 12 * 256 = 3232 bytes for three channels and 160 + 4 * 256 = 1184
    // for one.
    if (run_classic(page) != 160 + (page.channels == 3 ? 12u : 4u) * 256) return state.SkipWithError("no record");
    for (auto _ : state) benchmark::DoNotOptimize(run_classic(page));
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pix.size()));
}

void opencv_peer(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pix.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    // The Mat wraps the page's bytes without copying them. The cast is needed because the
    // constructor takes a non-const pointer; the loop only reads from src.
    const cv::Mat src(page.height, page.width, page.channels == 3 ? CV_8UC3 : CV_8UC1,
                      const_cast<std::uint8_t*>(page.pix.data()));
    // One factor for both directions keeps the proportions, and the limit of 1 stops small pages
    // from being enlarged. A page of 2048 x 1024 gives min(0.25, 0.5) = 0.25, so 512 x 256.
    const double f = std::min(1.0, std::min(512.0 / page.width, 512.0 / page.height));
    for (auto _ : state) {
        cv::Mat small, grey, hist;
        cv::resize(src, small, cv::Size(), f, f, cv::INTER_AREA);
        if (page.channels == 3)
            cv::cvtColor(small, grey, cv::COLOR_RGB2GRAY);
        else
            grey = small;
        const int size[] = {256}, zero[] = {0};
        // The upper bound is exclusive, so 256 is needed for the value 255 to be counted.
        const float range[] = {0, 256};
        const float* ranges[] = {range};
        cv::calcHist(&grey, 1, zero, cv::Mat(), hist, 1, size, ranges);
        benchmark::DoNotOptimize(hist.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pix.size()));
}

void both_on(const char* label, PageOf page) {
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    // The page function is captured by value, since the benchmark runs after both_on has returned.
    add("aieinfoClassic", [page](benchmark::State& s) { classic(s, page); });
    add("cv_resize_gray_hist", [page](benchmark::State& s) { opencv_peer(s, page); });
    // The names must match the registered ones exactly, operation, slash and label, for the row to
    // find its two results.
    benchrows::add({benchrows::at_most(std::string("aieinfoClassic/") + label,
                                       std::string("cv_resize_gray_hist/") + label, 3)});
}

}  // namespace

int main(int argc, char** argv) {
    // The session is created before the first operation is started by name and outlives the
    // benchmark run.
    const benchsupport::EngineSession engine;
    both_on("a4_colour", a4);
    both_on("1555_007", corpus<book_name>);
    both_on("lucasta_047", corpus<lucasta_name>);
    both_on("w91frag", corpus<w91_name>);
    return benchrows::main(argc, argv);
}
