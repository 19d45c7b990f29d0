// The auto-window chain beside OpenCV, one core, one run a page, on the A4 300 dpi colour
// page taken as Lab (its first plane the lightness): bkgdetect, fed through the call
// protocol in 32-line chunks, beside cv::threshold and a copy of the page (what it must
// write), awlineseg beside cv::connectedComponentsWithStats (4-connected) of its tag plane,
// its files in /dev/shm.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis_bench.h"
#include "qeng_tags.h"

namespace {

using analysisbench::Page;

const Page& lab_page() {
    static const Page p = analysisbench::pages(true).front();
    return p;
}

// A lead-edge histogram of the page's lightness (its first 64 lines).
const std::string& histogram_file() {
    static const std::string name = [] {
        const Page& p = lab_page();
        std::int32_t h[256] = {};
        for (int y = 0; y < 64 && y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) ++h[p.lines[std::size_t(y) * p.parts * p.width + x]];
        const std::string n = "/dev/shm/awchain_hist_" + std::to_string(getpid());
        std::ofstream(n, std::ios::binary).write(reinterpret_cast<const char*>(h), sizeof h);
        return n;
    }();
    return name;
}

// One pass of bkgdetect over the page through the shared runner, each output chunk handed
// to sink. False when a call fails.
template <class Sink>
bool bkgdetect_once(const Page& p, Sink&& sink) {
    return analysisbench::run("bkgdetect", {reinterpret_cast<QEngWord>("histogram:s"),
                                            reinterpret_cast<QEngWord>(histogram_file().c_str()), 0},
                              p, sink);
}

// The output once, before timing: the page's bytes kept and every line there, the tags a
// split by lightness (every tagged pixel darker than every untagged one).
bool bkgdetect_output_ok(const Page& p) {
    const std::size_t line = std::size_t(p.parts) * p.width, out_line = line + std::size_t(p.width);
    std::vector<std::uint8_t> out;
    if (!bkgdetect_once(p, [&](const QEngChunk& c) { out.insert(out.end(), c.data, c.data + c.bytes); }) ||
        out.size() != out_line * std::size_t(p.height))
        return false;
    int darkest_untagged = 256, lightest_tagged = -1;
    for (int y = 0; y < p.height; ++y) {
        const std::uint8_t* o = out.data() + std::size_t(y) * out_line;
        const std::uint8_t* i = p.lines.data() + std::size_t(y) * line;
        if (!std::equal(i, i + line, o)) return false;
        for (int x = 0; x < p.width; ++x) {
            if (o[line + std::size_t(x)] != 0)
                lightest_tagged = std::max<int>(lightest_tagged, i[x]);
            else
                darkest_untagged = std::min<int>(darkest_untagged, i[x]);
        }
    }
    return lightest_tagged < darkest_untagged;
}

void BM_bkgdetect(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    const Page& p = lab_page();
    if (!bkgdetect_output_ok(p)) {
        state.SkipWithError("bkgdetect's output is wrong");
        return;
    }
    for (auto _ : state)
        if (!bkgdetect_once(p, [](const QEngChunk& c) { benchmark::DoNotOptimize(c.data); })) {
            state.SkipWithError("bkgdetect failed on the page");
            break;
        }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.lines.size()));
}

void BM_opencv_threshold_and_copy(benchmark::State& state) {
    const Page& p = lab_page();
    const cv::Mat l = analysisbench::plane(p, 0);
    const cv::Mat all(p.height, p.width * p.parts, CV_8U, const_cast<std::uint8_t*>(p.lines.data()));
    for (auto _ : state) {
        cv::Mat copy = all.clone(), mask;
        cv::threshold(l, mask, 200, 1, cv::THRESH_BINARY_INV);
        benchmark::DoNotOptimize(copy.data);
        benchmark::DoNotOptimize(mask.data);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(p.lines.size()));
}

// The page's lightness below 200 as awLineFilt.yes and htProtect.yes (bits 0 and 1 of one
// tag part after the grey one).
struct TaggedPage {
    QEngGenericHeader g{};
    std::vector<std::uint8_t> rows;
    cv::Mat plane;
    TaggedPage() {
        const Page& p = lab_page();
        auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
        QEngInitGenericHeader(h);
        h->type = QENG_HDR_TYPE_INTERNAL;
        h->imageParts = 1;
        h->extraParts = 1;
        h->bitsPerSample[0] = h->bitsPerSample[1] = 8;
        h->dimCount = 2;
        h->dims[0] = std::uint32_t(p.width);
        h->dims[1] = std::uint32_t(p.height);
        QEngHeaderFillInBytes(h);
        h->rest = QEngSetHeaderTagDefs(h->rest, "awLineFilt", 1, "yes", static_cast<const char*>(nullptr));
        h->rest = QEngSetHeaderTagDefs(h->rest, "htProtect", 1, "yes", static_cast<const char*>(nullptr));
        h->rest = QEHdrSetHeaderParam(h->rest, "OmegaSegmentation", "ch0.bit0", "awLineFilt.yes");
        h->rest = QEHdrSetHeaderParam(h->rest, "OmegaSegmentation", "ch0.bit1", "htProtect.yes");
        rows.resize(std::size_t(p.width) * p.height * 2);
        plane = cv::Mat(p.height, p.width, CV_8U);
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                const std::uint8_t l = p.lines[std::size_t(y) * p.parts * p.width + x];
                rows[std::size_t(y) * 2 * p.width + x] = l;
                rows[std::size_t(y) * 2 * p.width + p.width + x] = l < 200 ? 3 : 0;
                plane.at<std::uint8_t>(y, x) = l < 200 ? 1 : 0;
            }
    }
    ~TaggedPage() { QEHdrFree(g.rest); }
};

void BM_awlineseg(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    static TaggedPage t;
    const Page& p = lab_page();
    const std::string prefix = "/dev/shm/awchain_" + std::to_string(getpid()) + "_";
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(&t.g), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0,
                                  reinterpret_cast<QEngWord>("prefix:s"), reinterpret_cast<QEngWord>(prefix.c_str()), 0,
                                  QENG_ARGV_END};
    for (auto _ : state) {
        QEngState* st = nullptr;
        if (QEngCallInitByName("awlineseg", argv.data(), &st) != 1) {
            state.SkipWithError("awlineseg refused the page");
            break;
        }
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = t.rows.data();
        in->bytes = int(t.rows.size());
        in->lines = p.height;
        in->flags = QENG_CHUNK_LAST;
        const int r = QEngCallProcess(st);
        QEngCallEnd(st);
        if (r != 1) {
            state.SkipWithError("awlineseg failed on the page");
            break;
        }
    }
    for (const char* f : {"LSIF.dat", "LSET.dat", "SIZE.dat"}) std::remove((prefix + f).c_str());
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(t.rows.size() / 2));
}

void BM_opencv_connectedComponentsWithStats(benchmark::State& state) {
    static TaggedPage t;
    for (auto _ : state) {
        cv::Mat labels, stats, centroids;
        benchmark::DoNotOptimize(cv::connectedComponentsWithStats(t.plane, labels, stats, centroids, 4, CV_32S));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(t.plane.total()));
}

BENCHMARK(BM_bkgdetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_threshold_and_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_awlineseg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_connectedComponentsWithStats)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
