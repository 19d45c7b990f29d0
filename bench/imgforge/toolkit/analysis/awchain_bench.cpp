// The auto-window chain beside OpenCV, one core, one run a page, on the A4 300 dpi colour
// page taken as Lab (its first plane the lightness): bkgdetect, fed through the call
// protocol in 32-line chunks, beside cv::threshold and a copy of the page (what it must
// write), awlineseg beside cv::connectedComponentsWithStats (4-connected) of its tag plane,
// its files in /dev/shm. The A4 page's regions pass awlineseg's 8192-entry label table, so
// awlineseg is also timed on the corpus book pages (the first plane of each), whose label
// counts are checked to fit before timing.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "analysis_bench.h"
#include "qeng_tags.h"
#include "rows.h"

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

// The page's first plane below `below` (200 on the A4 page) as awLineFilt.yes and
// htProtect.yes (bits 0 and 1 of one tag part after the grey one).
struct TaggedPage {
    QEngGenericHeader g{};
    std::vector<std::uint8_t> rows;
    cv::Mat plane;
    int width = 0, height = 0;
    TaggedPage(const Page& p, int below) : width(p.width), height(p.height) {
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
                rows[std::size_t(y) * 2 * p.width + p.width + x] = l < below ? 3 : 0;
                plane.at<std::uint8_t>(y, x) = l < below ? 1 : 0;
            }
    }
    TaggedPage(const TaggedPage&) = delete;
    TaggedPage& operator=(const TaggedPage&) = delete;
    ~TaggedPage() { QEHdrFree(g.rest); }
};

const TaggedPage& a4_tagged() {
    static const TaggedPage t(lab_page(), 200);
    return t;
}

// The corpus page of that name as a tagged page, its ink (below Otsu's threshold of its
// first plane: darker than the paper) tagged; null where the corpus lacks it.
const TaggedPage* corpus_tagged(const std::string& name) {
    static const std::vector<std::pair<std::string, std::unique_ptr<TaggedPage>>> pages = [] {
        std::vector<std::pair<std::string, std::unique_ptr<TaggedPage>>> v;
        for (const bool colour : {false, true})
            for (const Page& p : analysisbench::pages(colour))
                if (p.name == "1555.007.jpg" || p.name == "lucasta.047.jpg") {
                    cv::Mat ink;
                    const double t = cv::threshold(analysisbench::plane(p, 0), ink, 0, 1, cv::THRESH_BINARY | cv::THRESH_OTSU);
                    v.emplace_back(p.name, std::make_unique<TaggedPage>(p, int(t) + 1));
                }
        return v;
    }();
    for (const auto& [n, t] : pages)
        if (n == name) return t.get();
    return nullptr;
}

std::string run_prefix() { return "/dev/shm/awchain_" + std::to_string(getpid()) + "_"; }

// One run of awlineseg over the tagged page, its files under the prefix: 1 when done, else
// the refusal or the failure.
int awlineseg_once(const TaggedPage& t, const std::string& prefix) {
    QEngHeaderStruct* list[2] = {reinterpret_cast<QEngHeaderStruct*>(const_cast<QEngGenericHeader*>(&t.g)), nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0,
                                  reinterpret_cast<QEngWord>("prefix:s"), reinterpret_cast<QEngWord>(prefix.c_str()), 0,
                                  QENG_ARGV_END};
    QEngState* st = nullptr;
    if (QEngCallInitByName("awlineseg", argv.data(), &st) != 1) return 0;
    QEngChunk* in = st->inChunks[0];
    *in = QEngChunk{};
    in->data = const_cast<std::uint8_t*>(t.rows.data());
    in->bytes = int(t.rows.size());
    in->lines = t.height;
    in->flags = QENG_CHUNK_LAST;
    const int r = QEngCallProcess(st);
    QEngCallEnd(st);
    return r;
}

void remove_files(const std::string& prefix) {
    for (const char* f : {"LSIF.dat", "LSET.dat", "SIZE.dat"}) std::remove((prefix + f).c_str());
}

void time_awlineseg(benchmark::State& state, const TaggedPage& t) {
    const std::string prefix = run_prefix();
    for (auto _ : state)
        if (awlineseg_once(t, prefix) != 1) {
            state.SkipWithError("awlineseg refused or failed the page");
            break;
        }
    remove_files(prefix);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(t.rows.size() / 2));
}

void BM_awlineseg(benchmark::State& state) {
    static benchsupport::EngineSession engine;
    time_awlineseg(state, a4_tagged());
}

void time_components(benchmark::State& state, const TaggedPage& t) {
    for (auto _ : state) {
        cv::Mat labels, stats, centroids;
        benchmark::DoNotOptimize(cv::connectedComponentsWithStats(t.plane, labels, stats, centroids, 4, CV_32S));
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(t.plane.total()));
}

void BM_opencv_connectedComponentsWithStats(benchmark::State& state) { time_components(state, a4_tagged()); }

// The corpus page's run, once its labels are seen to fit the table: one untimed run that
// must finish, whose label table (LSET.dat's lines but the last) is then counted.
void BM_awlineseg_corpus(benchmark::State& state, const char* name) {
    static benchsupport::EngineSession engine;
    const TaggedPage* t = corpus_tagged(name);
    if (t == nullptr) {
        state.SkipWithError("the corpus page is missing");
        return;
    }
    const std::string prefix = run_prefix();
    if (awlineseg_once(*t, prefix) != 1) {
        remove_files(prefix);
        state.SkipWithError("the page's labels pass the 8192-entry table");
        return;
    }
    std::ifstream lset(prefix + "LSET.dat");
    std::string line;
    long labels = -1;
    while (std::getline(lset, line)) ++labels;
    state.counters["labels"] = double(labels);
    time_awlineseg(state, *t);
}

void BM_opencv_connectedComponentsWithStats_corpus(benchmark::State& state, const char* name) {
    const TaggedPage* t = corpus_tagged(name);
    if (t == nullptr) {
        state.SkipWithError("the corpus page is missing");
        return;
    }
    time_components(state, *t);
}

BENCHMARK(BM_bkgdetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_threshold_and_copy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_awlineseg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_opencv_connectedComponentsWithStats)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_awlineseg_corpus, lucasta, "lucasta.047.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_opencv_connectedComponentsWithStats_corpus, lucasta, "lucasta.047.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_awlineseg_corpus, book_1555, "1555.007.jpg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_opencv_connectedComponentsWithStats_corpus, book_1555, "1555.007.jpg")
    ->Unit(benchmark::kMillisecond);

// No goal is set for these: each row shows ours beside its peer.
BENCHROWS(benchrows::info("BM_bkgdetect", "BM_opencv_threshold_and_copy"),
          benchrows::info("BM_awlineseg", "BM_opencv_connectedComponentsWithStats"),
          benchrows::info("BM_awlineseg_corpus/lucasta", "BM_opencv_connectedComponentsWithStats_corpus/lucasta"),
          benchrows::info("BM_awlineseg_corpus/book_1555", "BM_opencv_connectedComponentsWithStats_corpus/book_1555"));

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    return benchrows::main(argc, argv);
}
