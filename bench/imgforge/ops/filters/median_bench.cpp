// The median filter, the smart filter and the unsharp mask beside their peers, one core, on
// the same pages (lucasta.047.jpg and w91frag.jpg grey, the 300 dpi A4 grey page): median
// 3 x 3 and 5 x 5 beside cv::medianBlur and Leptonica's pixMedianFilter, the cross and the
// 2 x 2 form beside pixMedianFilter 3 x 3; smartfilter "blur 15 15" beside blur 15 alone;
// unsharpmask (5 x 5, 0.75) beside its filter node alone and Leptonica's
// pixUnsharpMaskingGray. On a strip 64 samples wide and 1024 chunks high the rows cost
// little, so smartfilter's time per chunk less blur's is what its graph adds to a chunk.
// Before timing, median 3 x 3 and 5 x 5 must equal medianBlur inside the border,
// smartfilter must equal blur, and unsharpmask must lie within 2 of Leptonica inside the
// border.
#include <benchmark/benchmark.h>

#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "corpus_jpeg.h"
#include "engine_run.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "rows.h"

namespace {

struct Page {
    int width = 0, height = 0;
    // One byte a sample, rows packed without padding; mat_of, pix_of and the engine runs all use
    // the width as the stride.
    std::vector<std::uint8_t> pixels;
};

const Page& corpus(const char* name) {
    static std::vector<std::pair<std::string, Page>> pages;
    for (auto& [n, p] : pages)
        if (n == name) return p;
    const testsupport::JpegPage j = testsupport::read_corpus_jpeg(name, true);
    pages.emplace_back(name, Page{j.width, j.height, j.pixels});
    return pages.back().second;
}
const Page& lucasta() { return corpus("lucasta.047.jpg"); }
const Page& w91frag() { return corpus("w91frag.jpg"); }
const Page& a4_grey() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        return Page{g.width, g.height, g.pixels};
    }();
    return p;
}

// A deterministic grey strip of many chunks and short rows.
const Page& strip() {
    static const Page p = [] {
        // The height is 1024 times lines_per_call, so a change to one calls for a change to the
        // other to keep 1024 chunks.
        Page s{64, 32 * 1024, {}};
        s.pixels.resize(std::size_t(s.width) * std::size_t(s.height));
        // A multiplicative hash of the index, of which bits 24 to 31 are kept: index 1 gives 158
        // and index 2 gives 60. The strip is thus the same on each run, without needing a file.
        for (std::size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = std::uint8_t((i * 2654435761u) >> 24);
        return s;
    }();
    return p;
}

// Used both for feeding the engine and for counting chunks, so the time per chunk stays right when
// it changes.
constexpr int lines_per_call = 32;

// One run of an operation over a grey page fed 32 lines a call (the chunk the engine's
// operations prefer); its rows when keep is given.
bool run_engine(const char* name, const std::vector<QEngWord>& args, const Page& page, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h = benchsupport::scanline_header(page.width, page.height, 1, QENG_COLOR_GRAY_LINEAR);
    const benchsupport::EngineRun run =
        benchsupport::run_engine(name, args,
                                 {{benchsupport::header_of(h), page.pixels.data(), std::size_t(page.width), page.height}},
                                 lines_per_call, keep);
    // Both flags are needed: a run without an error that did not reach its end also counts as
    // failed.
    return run.ok && run.ended;
}

// Wraps the page's pixels without a copy, so the page must outlive the Mat, and the Mat may only
// be used as input.
cv::Mat mat_of(const Page& p) { return cv::Mat(p.height, p.width, CV_8U, const_cast<std::uint8_t*>(p.pixels.data())); }

// Makes a copy that the caller must release with pixDestroy.
PIX* pix_of(const Page& p) {
    PIX* x = pixCreate(p.width, p.height, 8);
    // Copied sample by sample because Leptonica keeps its rows in 32-bit words, padded to whole
    // words and with a byte order that depends on the machine; a plain row copy would misplace
    // samples on a little-endian one.
    for (int y = 0; y < p.height; ++y)
        for (int c = 0; c < p.width; ++c) pixSetPixel(x, c, y, p.pixels[std::size_t(y) * std::size_t(p.width) + std::size_t(c)]);
    return x;
}

// The largest difference inside a border of margin pixels.
int largest_difference(const std::vector<std::uint8_t>& ours, const Page& p, int margin,
                       unsigned (*theirs)(const void* ctx, int x, int y), const void* ctx) {
    // 256 is beyond any difference of two 8-bit samples, so a missing or extra row fails the exact
    // checks and the tolerance of 2 alike.
    if (ours.size() != p.pixels.size()) return 256;
    int worst = 0;
    // The peer is read through theirs and ctx, so one loop serves both OpenCV and Leptonica. With
    // margin 2 on a page 100 rows high, rows 2 to 97 are compared.
    for (int y = margin; y < p.height - margin; ++y)
        for (int x = margin; x < p.width - margin; ++x)
            worst = std::max(worst, std::abs(int(ours[std::size_t(y) * std::size_t(p.width) + std::size_t(x)]) -
                                             int(theirs(ctx, x, y))));
    return worst;
}
// Callers give x first, while at takes the row first.
unsigned mat_at(const void* m, int x, int y) { return static_cast<const cv::Mat*>(m)->at<std::uint8_t>(y, x); }
unsigned pix_at(const void* p, int x, int y) {
    // Starts at 0 so that a read that fails gives a defined value. The const_cast is there because
    // pixGetPixel takes a plain PIX pointer, though it only reads.
    l_uint32 v = 0;
    pixGetPixel(static_cast<PIX*>(const_cast<void*>(p)), x, y, &v);
    return v;
}

// Width, height, then one entry for each position. Here the entries choose the samples the median
// is taken over, so box3 takes all nine.
const char* const box3 = "3 3 1 1 1 1 1 1 1 1 1";
const char* const box5 = "5 5 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1";
// Five of the nine positions: the centre and its four direct neighbours.
const char* const cross = "3 3 0 1 0 1 1 1 0 1 0";
const char* const two = "2 2 1 1 1 1";
const char* const blur15_text = "blur 15 15";
// A variable rather than a literal because the blur arguments carry its address. It must agree
// with the size in blur15_text, or the check in smart_blur fails.
int fifteen = 15;

// Only the address of the text goes into the words, so it must outlive them; the callers pass the
// constants above.
std::vector<QEngWord> median_args(const char* text) { return {QEngWord("filter:s"), QEngWord(text), 0}; }

using PageOf = const Page& (*)();

// cv_size is the size of the medianBlur to check against, or 0 for a shape medianBlur does not
// offer. The cross and the 2 x 2 form pass 0 and are only checked to run.
void median(benchmark::State& state, PageOf page_of, const char* text, int cv_size) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> got;
    if (!run_engine("median", median_args(text), page, &got)) return state.SkipWithError("median failed");
    if (cv_size > 0) {
        cv::Mat want;
        cv::medianBlur(mat_of(page), want, cv_size);
        // The margin is the kernel's reach, 1 for size 3 and 2 for size 5. No difference is
        // allowed, since a median over an odd count picks one of the samples and involves no
        // rounding.
        if (const int d = largest_difference(got, page, cv_size / 2, mat_at, &want); d != 0)
            return state.SkipWithError(("differs from medianBlur by " + std::to_string(d)).c_str());
    }
    // Each iteration also builds the arguments and starts and ends the operation, as any use of
    // the engine would.
    for (auto _ : state) run_engine("median", median_args(text), page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

void cv_median(benchmark::State& state, PageOf page_of, int size) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    cv::Mat out;
    for (auto _ : state) {
        // mat_of only builds a header over the pixels, so calling it inside the loop adds next to
        // nothing, and out keeps its storage from one iteration to the next.
        cv::medianBlur(mat_of(page), out, size);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

void lept_median(benchmark::State& state, PageOf page_of, int size) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // Converted once before the loop, so the slow sample-by-sample copy is not timed.
    PIX* in = pix_of(page);
    for (auto _ : state) {
        // Leptonica returns a new image each time. It has to be destroyed within the loop or
        // memory grows with the iterations, so its allocation and release are part of the time.
        PIX* out = pixMedianFilter(in, size, size);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    pixDestroy(&in);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

// The time of a run divided among the chunks it is fed.
void count_chunks(benchmark::State& state, const Page& page) {
    // Rounded up to count a short last chunk: 100 rows give (100 + 31) / 32 = 4, and the strip's
    // 32768 give 1024.
    const int chunks = (page.height + lines_per_call - 1) / lines_per_call;
    // The rate is chunks per second, and kInvert turns it into seconds per chunk: 10 iterations of
    // 1024 chunks in 1 s show about 98 microseconds.
    state.counters["per_chunk"] = benchmark::Counter(double(state.iterations()) * chunks,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void smart_blur(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    const std::vector<QEngWord> smart = {QEngWord("filter:#s"), QEngWord(blur15_text), 0};
    std::vector<std::uint8_t> got, want;
    // The whole output is compared, border included. The difference in time can be put down to the
    // graph only if both do the same work on the rows.
    if (!run_engine("smartfilter", smart, page, &got) ||
        !run_engine("blur", {QEngWord("ssize:i"), QEngWord(&fifteen), 0}, page, &want) || got != want)
        return state.SkipWithError("smartfilter differs from blur");
    for (auto _ : state) run_engine("smartfilter", smart, page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
    count_chunks(state, page);
}

// The baseline of smart_blur, with the same arguments as its check. It makes no check of its own;
// a failing blur shows up there.
void blur_alone(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    for (auto _ : state) run_engine("blur", {QEngWord("ssize:i"), QEngWord(&fifteen), 0}, page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
    count_chunks(state, page);
}

void unsharp(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    std::vector<std::uint8_t> got;
    // No arguments, so the operation runs with its default kernel, which unsharp_node spells out.
    if (!run_engine("unsharpmask", {}, page, &got)) return state.SkipWithError("unsharpmask failed");
    PIX* in = pix_of(page);
    // Leptonica takes a half width, so 2 means 5 x 5; 0.75 is the fraction of the detail added
    // back.
    PIX* want = pixUnsharpMaskingGray(in, 2, 0.75f);
    const int d = largest_difference(got, page, 2, pix_at, want);
    // Only after the comparison, as pix_at reads from want.
    pixDestroy(&want);
    pixDestroy(&in);
    if (d > 2) return state.SkipWithError(("differs from Leptonica by " + std::to_string(d)).c_str());
    for (auto _ : state) run_engine("unsharpmask", {}, page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

// The node unsharpmask runs, alone: filter in real mode with the default kernel text.
void unsharp_node(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    std::string text = "5 5 ";
    // Entry 12 is the centre of the 5 x 5 kernel, row 2 and column 2. Adding 0.75 of the
    // difference from the 25-sample mean gives -0.75 / 25 = -0.03 for each neighbour and 1 + 0.75
    // - 0.03 = 1.72 for the centre. They sum to 1, so flat areas stay as they are.
    for (int k = 0; k < 25; ++k) text += k == 12 ? "1.720000 " : "-0.030000 ";
    // The words point into text, which therefore has to stay alive and unchanged until the last
    // run.
    const std::vector<QEngWord> args = {QEngWord("file:s"), QEngWord(text.c_str()), 0};
    std::vector<std::uint8_t> got, want;
    // Equality over the whole page shows that the kernel above is the one unsharpmask uses; a
    // changed default stops this benchmark instead of skewing the comparison.
    if (!run_engine("filter", args, page, &got) || !run_engine("unsharpmask", {}, page, &want) || got != want)
        return state.SkipWithError("filter alone differs from unsharpmask");
    for (auto _ : state) run_engine("filter", args, page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

void lept_unsharp(benchmark::State& state, PageOf page_of) {
    const Page& page = page_of();
    if (page.pixels.empty()) return state.SkipWithError("no page");
    // As in lept_median, the conversion stays outside the timed loop while the release of each
    // result stays inside.
    PIX* in = pix_of(page);
    for (auto _ : state) {
        PIX* out = pixUnsharpMaskingGray(in, 2, 0.75f);
        benchmark::DoNotOptimize(out);
        pixDestroy(&out);
    }
    pixDestroy(&in);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.pixels.size()));
}

void all_on(const char* label, PageOf page) {
    // The name is built as operation, slash, label, and the rows at the end rebuild it the same
    // way.
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    add("median_3x3", [page](benchmark::State& s) { median(s, page, box3, 3); });
    add("cv_medianBlur_3", [page](benchmark::State& s) { cv_median(s, page, 3); });
    add("median_5x5", [page](benchmark::State& s) { median(s, page, box5, 5); });
    add("cv_medianBlur_5", [page](benchmark::State& s) { cv_median(s, page, 5); });
    add("median_cross", [page](benchmark::State& s) { median(s, page, cross, 0); });
    add("median_2x2", [page](benchmark::State& s) { median(s, page, two, 0); });
    add("lept_pixMedianFilter_3x3", [page](benchmark::State& s) { lept_median(s, page, 3); });
    add("smartfilter_blur_15", [page](benchmark::State& s) { smart_blur(s, page); });
    add("blur_15", [page](benchmark::State& s) { blur_alone(s, page); });
    add("unsharpmask_5x5", [page](benchmark::State& s) { unsharp(s, page); });
    add("filter_unsharp_kernel_alone", [page](benchmark::State& s) { unsharp_node(s, page); });
    add("lept_pixUnsharpMaskingGray_5x5", [page](benchmark::State& s) { lept_unsharp(s, page); });
    // No goal is set for these: each row shows ours beside its peer.
    const std::string on = std::string("/") + label;
    // A name may stand in several rows: median_3x3 is set beside OpenCV and beside Leptonica. Each
    // must match a name registered above.
    for (const auto& [mine, peer] :
         {std::pair{"median_3x3", "cv_medianBlur_3"}, std::pair{"median_3x3", "lept_pixMedianFilter_3x3"},
          std::pair{"median_5x5", "cv_medianBlur_5"}, std::pair{"median_cross", "lept_pixMedianFilter_3x3"},
          std::pair{"median_2x2", "lept_pixMedianFilter_3x3"}, std::pair{"smartfilter_blur_15", "blur_15"},
          std::pair{"unsharpmask_5x5", "filter_unsharp_kernel_alone"},
          std::pair{"unsharpmask_5x5", "lept_pixUnsharpMaskingGray_5x5"}})
        benchrows::add({benchrows::info(mine + on, peer + on)});
}

}  // namespace

int main(int argc, char** argv) {
    // Declared first and held to the end of main, so it spans the runs inside benchrows::main.
    const benchsupport::EngineSession engine;
    all_on("lucasta_047", lucasta);
    all_on("w91frag", w91frag);
    all_on("a4_grey", a4_grey);
    // The strip gets only the two operations whose time per chunk is compared. The lambda copies
    // fn under its own name because C++17 does not allow a structured binding to be captured
    // directly.
    for (const auto& [what, fn] : {std::pair{"smartfilter_blur_15", &smart_blur}, std::pair{"blur_15", &blur_alone}})
        benchmark::RegisterBenchmark((std::string(what) + "/strip_64x32768").c_str(),
                                     [fn = fn](benchmark::State& s) { fn(s, strip); })
            ->Unit(benchmark::kMillisecond);
    benchrows::add({benchrows::info("smartfilter_blur_15/strip_64x32768", "blur_15/strip_64x32768")});
    return benchrows::main(argc, argv);
}
