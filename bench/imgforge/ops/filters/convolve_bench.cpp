// The convolution family beside OpenCV, one core, on the same pages (lucasta.047.jpg grey,
// 1555.007.jpg colour in three planes, the 300 dpi A4 grey page): filter in real mode 3 x 3
// and 5 x 5 and "fast" 3 x 3 beside cv::filter2D; blur 3, 5 and 15 beside cv::blur;
// pyramid 3 x 3 and 9 x 9 beside cv::sepFilter2D of [1 2 1] / 4 and cv::GaussianBlur 3 x 3.
// Each output is checked once against its peer before timing (inside the image's kernel
// border they may differ by the peers' rounding: 1, or 2 for the two truncating passes).
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "engine_once.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

// A page as OpenCV holds it (pixel interleaved) and as the engine takes it (one plane a part).
struct Page {
    cv::Mat mat;
    std::vector<std::uint8_t> planes;
    // Samples over all planes, which the throughput figures divide by time; it stays 0 for a page
    // that could not be read.
    std::size_t bytes() const { return planes.size(); }
};

// Splits the channels and lays them out line by line: row y of each channel in turn, then row y +
// 1. The copy takes one byte a sample, so the image must be 8 bits deep.
Page make_page(const cv::Mat& m) {
    Page p;
    p.mat = m;
    // An unread image gives a page without planes; the benchmarks test mat.empty() and skip it
    // with an error.
    if (m.empty()) return p;
    std::vector<cv::Mat> split;
    cv::split(m, split);
    const std::size_t w = std::size_t(m.cols);
    p.planes.resize(w * std::size_t(m.rows) * split.size());
    // Row y of channel c starts at (y * channels + c) * w. On a page 100 wide with 3 channels, row
    // 2 of channel 1 starts at (2 * 3 + 1) * 100 = 700.
    for (int y = 0; y < m.rows; ++y)
        for (std::size_t c = 0; c < split.size(); ++c)
            std::memcpy(p.planes.data() + (std::size_t(y) * split.size() + c) * w, split[c].ptr(y), w);
    return p;
}

const Page& corpus(const char* name) {
    // A deque: loading a page keeps the references to those loaded before valid.
    static std::deque<std::pair<std::string, Page>> pages;
    // A page that failed to load is kept too, so its name is not tried again.
    for (auto& [n, p] : pages)
        if (n == name) return p;
    const std::string path = testsupport::source_dir().string() + "/../shared/corpus/" + name;
    // IMREAD_UNCHANGED keeps a grey file at one channel; the default mode would expand it to three
    // and triple the work measured.
    pages.emplace_back(name, make_page(cv::imread(path, cv::IMREAD_UNCHANGED)));
    return pages.back().second;
}
const Page& lucasta() { return corpus("lucasta.047.jpg"); }
const Page& scan_1555() { return corpus("1555.007.jpg"); }
const Page& a4_grey() {
    static const Page p = [] {
        // The Mat constructor only wraps the shared pixels, and clone gives this page its own
        // storage. The const_cast is there because the constructor takes a plain void pointer;
        // nothing writes through it.
        const auto& g = benchsupport::a4_grey_page_300dpi();
        return make_page(cv::Mat(g.height, g.width, CV_8U, const_cast<std::uint8_t*>(g.pixels.data())).clone());
    }();
    return p;
}

using benchsupport::engine_ready;

// One run of an operation over a page, fed 32 lines a call; its output when keep is given.
bool run_op(const char* name, const std::vector<QEngWord>& extra, const Page& page, std::vector<std::uint8_t>* keep) {
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    // The parts follow the channel count, one plane for each channel of the page.
    h.imageParts = unsigned(page.mat.channels());
    for (unsigned c = 0; c < h.imageParts; ++c) h.bitsPerSample[c] = 8;
    h.dimCount = 2;
    h.dims[0] = unsigned(page.mat.cols);
    h.dims[1] = unsigned(page.mat.rows);
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.photometry = h.imageParts > 1 ? 2 : 1;
    // Comes after the size, parts and depths are set, and before QEngHeaderGetTotalBytes is asked
    // for the line size below.
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    // The vector is a run of options: a tag, its values, then a 0 that closes the option. The
    // extra words must have the same shape, and one QENG_ARGV_END closes the whole list.
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    // A failed start may still have set a state, so it is ended here before giving up.
    if (QEngCallInitByName(name, argv.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return false;
    }
    // The stride from one line to the next over all parts. The planes are packed without padding,
    // so it has to equal width times channels, 300 for a page 100 wide in 3 channels.
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(hs));
    const int height = page.mat.rows;
    bool ok = true;
    for (int y = 0; y < height && ok; y += 32) {
        // The last chunk is cut to what is left: 100 rows go in as 32, 32, 32 and 4.
        const int n = std::min(32, height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = const_cast<std::uint8_t*>(page.planes.data()) + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        // The chunk that reaches the bottom row carries the last flag: with 100 rows that is y =
        // 96, n = 4.
        c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
        // The windowed shape may give the lines it still owes after the last chunk.
        for (int p = 0; ok && p < 8; ++p) {
            // 1 and 2 both count as success; another result clears ok, which ends both loops and
            // makes the run fail.
            const int r = QEngCallProcess(st);
            ok = r == 1 || r == 2;
            const QEngChunk* o = st->outChunks[0];
            const bool got = ok && o != nullptr && o->data != nullptr && o->bytes > 0;
            // Appended call by call, so keep ends up holding the output rows in order, however
            // many lines each call gives.
            if (got && keep != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
            benchmark::DoNotOptimize(o);
            // Before the last chunk there is one call a chunk, with or without output. After it
            // the calls go on until one gives nothing, eight at most, so an operation that keeps
            // giving output cannot hang the run.
            if (!got || y + n < height) break;
            *c = QEngChunk{};
            // The follow-up calls pass no data and no lines, only the last flag, so no row is fed
            // twice.
            c->flags = QENG_CHUNK_LAST;
        }
    }
    // Reached after a failed call as well, so the state is ended on each path.
    QEngCallEnd(st);
    return ok;
}

// The largest difference of our planes from the peer's interleaved output, a border of
// margin pixels left out.
int largest_difference(const std::vector<std::uint8_t>& ours, const cv::Mat& peer, int margin) {
    const int ch = peer.channels();
    const std::size_t w = std::size_t(peer.cols);
    // One more than two 8-bit samples can differ by, so output of the wrong size fails whatever
    // tolerance is used here.
    if (ours.size() != w * std::size_t(peer.rows) * std::size_t(ch)) return 256;
    int worst = 0;
    for (int y = margin; y < peer.rows - margin; ++y)
        for (int c = 0; c < ch; ++c)
            for (int x = margin; x < peer.cols - margin; ++x) {
                // The same sample sits at different places on the two sides. For x = 5, y = 2, c =
                // 1 on a page 100 wide in 3 channels, ours is at (2 * 3 + 1) * 100 + 5 = 705 and
                // the peer's is byte 5 * 3 + 1 = 16 of row 2.
                const int a = ours[(std::size_t(y) * std::size_t(ch) + std::size_t(c)) * w + std::size_t(x)];
                const int b = peer.ptr<std::uint8_t>(y)[std::size_t(x) * std::size_t(ch) + std::size_t(c)];
                worst = std::max(worst, std::abs(a - b));
            }
    return worst;
}

struct Ours {
    const char* op;
    // The words carry addresses of texts and numbers, not their values, so what they point at must
    // outlive the run.
    std::vector<QEngWord> args;
};

// Width, height, then the weights row by row. Despite the names these are binomial kernels, not
// flat ones: the weights sum to 16 here and to 256 in box5.
const char* const box3 = "3 3 1 2 1 2 4 2 1 2 1";
const char* const box5 = "5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1";
// At namespace scope because blur_n and pyramid_n hand out the addresses of these elements.
int blur_size[3] = {3, 5, 15};
int pyramid_size[2][2] = {{3, 3}, {9, 9}};

Ours filter_real3() { return {"filter", {QEngWord("file:s"), QEngWord(box3), 0}}; }
Ours filter_real5() { return {"filter", {QEngWord("file:s"), QEngWord(box5), 0}}; }
// An option without values still needs its own closing 0.
Ours filter_fast3() { return {"filter", {QEngWord("file:s"), QEngWord(box3), 0, QEngWord("fast:"), 0}}; }
// k is an index into blur_size, not a size: blur_n(2) asks for 15.
Ours blur_n(int k) { return {"blur", {QEngWord("ssize:i"), QEngWord(&blur_size[k]), 0}}; }
Ours pyramid_n(int k) {
    return {"pyramid", {QEngWord("size:ii"), QEngWord(&pyramid_size[k][0]), QEngWord(&pyramid_size[k][1]), 0}};
}

// Reads the text the engine is given, so both sides filter with one kernel, and divides by the sum
// of the weights to keep the brightness. The text must hold both sizes, all the weights and a sum
// other than 0.
cv::Mat kernel_of(const char* text) {
    std::vector<double> v;
    for (char* p = const_cast<char*>(text);;) {
        char* end = nullptr;
        const double d = std::strtod(p, &end);
        // strtod leaves end at its start when no number follows, which marks the end of the text.
        if (end == p) break;
        v.push_back(d);
        p = end;
    }
    const int w = int(v[0]), h = int(v[1]);
    cv::Mat k(h, w, CV_32F);
    double sum = 0;
    for (int i = 0; i < w * h; ++i) sum += v[std::size_t(i) + 2];
    // The weights start at index 2, after the sizes. For box3, i = 4 is row 1, column 1 and gives
    // 4 / 16 = 0.25.
    for (int i = 0; i < w * h; ++i) k.at<float>(i / w, i % w) = float(v[std::size_t(i) + 2] / sum);
    return k;
}

using Peer = void (*)(const cv::Mat& in, cv::Mat& out, int which);
void filter2d(const cv::Mat& in, cv::Mat& out, int which) {
    // Each kernel is parsed on the first call only; a which other than 5 selects the 3 x 3 one.
    static const cv::Mat k3 = kernel_of(box3), k5 = kernel_of(box5);
    cv::filter2D(in, out, -1, which == 5 ? k5 : k3, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}
void box_blur(const cv::Mat& in, cv::Mat& out, int which) {
    cv::blur(in, out, cv::Size(which, which), cv::Point(-1, -1), cv::BORDER_REPLICATE);
}
void sep121(const cv::Mat& in, cv::Mat& out, int) {
    // One row serves both directions; its product with itself is box3 divided by 16.
    static const cv::Mat k = (cv::Mat_<float>(1, 3) << 0.25f, 0.5f, 0.25f);
    cv::sepFilter2D(in, out, -1, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}
// The 9 x 9 tent, for checking pyramid 9 x 9 only.
void tent9(const cv::Mat& in, cv::Mat& out, int) {
    // The nine weights sum to 25, so each pass keeps the brightness.
    static const cv::Mat k = (cv::Mat_<float>(1, 9) << 1, 2, 3, 4, 5, 4, 3, 2, 1) / 25.0f;
    cv::sepFilter2D(in, out, -1, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
}
void gauss3(const cv::Mat& in, cv::Mat& out, int) { cv::GaussianBlur(in, out, cv::Size(3, 3), 0, 0, cv::BORDER_REPLICATE); }

// Ours on a page, checked once against peer (which: its size), within tolerance.
void ours(benchmark::State& state, const Page& (*page_of)(), Ours (*make)(), Peer peer, int which, int tolerance) {
    // The page is fetched when the benchmark runs, not when it is registered, so a corpus page
    // left out by a filter is never loaded.
    const Page& page = page_of();
    if (page.mat.empty() || !engine_ready()) return state.SkipWithError("no page or engine");
    const Ours o = make();
    std::vector<std::uint8_t> got;
    cv::Mat want;
    // Keeps OpenCV on one core, to match the single-core comparison.
    cv::setNumThreads(1);
    peer(page.mat, want, which);
    if (!run_op(o.op, o.args, page, &got)) return state.SkipWithError("the operation failed");
    // The margin is the full kernel size, more than the size / 2 pixels the border handling can
    // reach: 15 are left out for blur 15, where 7 would be touched.
    const int diff = largest_difference(got, want, which);
    if (diff > tolerance) return state.SkipWithError(("differs from its peer by " + std::to_string(diff)).c_str());
    // Each iteration includes starting and ending the operation. With keep null, no time goes into
    // collecting output.
    for (auto _ : state) run_op(o.op, o.args, page, nullptr);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

void peer_run(benchmark::State& state, const Page& (*page_of)(), Peer peer, int which) {
    const Page& page = page_of();
    if (page.mat.empty()) return state.SkipWithError("no page");
    cv::setNumThreads(1);
    // Reused by all iterations, so OpenCV allocates the output on the first one and writes into it
    // afterwards.
    cv::Mat out;
    for (auto _ : state) {
        peer(page.mat, out, which);
        benchmark::DoNotOptimize(out.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(page.bytes()));
}

// ours takes a plain function pointer without arguments, so each size needs a function of its own.
Ours blur3() { return blur_n(0); }
Ours blur5() { return blur_n(1); }
Ours blur15() { return blur_n(2); }
Ours pyramid3() { return pyramid_n(0); }
Ours pyramid9() { return pyramid_n(1); }

void all_on(const char* label, const Page& (*page)()) {
    auto add = [&](const std::string& what, auto fn) {
        benchmark::RegisterBenchmark((what + "/" + label).c_str(), fn)->Unit(benchmark::kMillisecond);
    };
    // The lambdas copy the page pointer because they run long after all_on has returned. The last
    // two numbers are the peer's size, also used as the margin, and the tolerance.
    add("filter_real_3x3", [page](benchmark::State& s) { ours(s, page, filter_real3, filter2d, 3, 1); });
    add("filter_fast_3x3", [page](benchmark::State& s) { ours(s, page, filter_fast3, filter2d, 3, 1); });
    add("cv_filter2D_3x3", [page](benchmark::State& s) { peer_run(s, page, filter2d, 3); });
    add("filter_real_5x5", [page](benchmark::State& s) { ours(s, page, filter_real5, filter2d, 5, 1); });
    add("cv_filter2D_5x5", [page](benchmark::State& s) { peer_run(s, page, filter2d, 5); });
    add("blur_3", [page](benchmark::State& s) { ours(s, page, blur3, box_blur, 3, 1); });
    add("cv_blur_3", [page](benchmark::State& s) { peer_run(s, page, box_blur, 3); });
    add("blur_5", [page](benchmark::State& s) { ours(s, page, blur5, box_blur, 5, 1); });
    add("cv_blur_5", [page](benchmark::State& s) { peer_run(s, page, box_blur, 5); });
    add("blur_15", [page](benchmark::State& s) { ours(s, page, blur15, box_blur, 15, 1); });
    add("cv_blur_15", [page](benchmark::State& s) { peer_run(s, page, box_blur, 15); });
    add("pyramid_3x3", [page](benchmark::State& s) { ours(s, page, pyramid3, sep121, 3, 2); });
    add("pyramid_9x9", [page](benchmark::State& s) { ours(s, page, pyramid9, tent9, 9, 2); });
    add("cv_sepFilter2D_121", [page](benchmark::State& s) { peer_run(s, page, sep121, 3); });
    add("cv_GaussianBlur_3x3", [page](benchmark::State& s) { peer_run(s, page, gauss3, 3); });
    // No goal is set for these: each row shows ours beside the peer its output is checked against.
    const std::string on = std::string("/") + label;
    // These names must match the ones registered above, label included. tent9 has no timed row, so
    // pyramid_9x9 is shown beside the 3 x 3 Gaussian.
    for (const auto& [mine, peer] :
         {std::pair{"filter_real_3x3", "cv_filter2D_3x3"}, std::pair{"filter_fast_3x3", "cv_filter2D_3x3"},
          std::pair{"filter_real_5x5", "cv_filter2D_5x5"}, std::pair{"blur_3", "cv_blur_3"},
          std::pair{"blur_5", "cv_blur_5"}, std::pair{"blur_15", "cv_blur_15"},
          std::pair{"pyramid_3x3", "cv_sepFilter2D_121"}, std::pair{"pyramid_9x9", "cv_GaussianBlur_3x3"}})
        benchrows::add({benchrows::info(mine + on, peer + on)});
}

}  // namespace

int main(int argc, char** argv) {
    // Registers everything first; the benchmarks are left to benchrows::main.
    all_on("lucasta_047", lucasta);
    all_on("1555_007", scan_1555);
    all_on("a4_grey", a4_grey);
    return benchrows::main(argc, argv);
}
