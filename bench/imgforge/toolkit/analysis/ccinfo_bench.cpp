// The connected-component analysis beside its peers, one core, one run a page: ccinfo
// (info entries) beside OpenCV's connectedComponentsWithStats (8-connected, on the page as
// bytes) and Leptonica's pixConnCompBB (8) on the A4 text page and the corpus scans.
// Megapixels per second and the component counts, which must agree. Then the
// highlighted-colour analysis, whose components come from ccinfo in its inner graphs, on a
// letter page at 300 dpi with six highlighter strokes: the whole run, and its set-up alone
// (the first graph built, started and given the header), whose share of the whole the
// report states.
#include <benchmark/benchmark.h>
#include <leptonica/allheaders.h>

#include <cstdint>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "bilevel_pix.h"
#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

using analysisbench::pix_of;
using benchsupport::BilevelPage;

benchsupport::EngineSession& session() {
    static benchsupport::EngineSession s;
    return s;
}

struct PixrInput {
    QEngGenericHeader h{};
    std::vector<unsigned char> rows;
    unsigned lines = 0;
};

// The page as a grey-linear pixr raster with an 8-pixel frame (black is 0).
PixrInput pixr_of(const BilevelPage& p) {
    constexpr unsigned frame = 8;
    PixrInput in;
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&in.h));
    in.h.type = QENG_HDR_TYPE_PIXR;
    in.h.imageParts = 1;
    in.h.bitsPerSample[0] = 1;
    in.h.photometry = QENG_COLOR_GRAY_LINEAR;
    in.h.interleave = QENG_INTERLEAVE_SCANLINE;
    in.h.dimCount = 4;
    in.h.dims[0] = unsigned(p.width);
    in.h.dims[1] = unsigned(p.height);
    in.h.dims[2] = frame;
    in.h.bytesPerLine[0] = std::uint32_t((p.width + 2 * frame + 31) / 32 * 4);
    in.lines = unsigned(p.height) + 2 * frame;
    const std::size_t line = in.h.bytesPerLine[0];
    in.rows.assign(line * in.lines, 0xff);
    // Host-order words, the first pixel in the most significant bit.
    const std::uint16_t one = 1;
    unsigned char low = 0;
    std::memcpy(&low, &one, 1);
    const std::size_t swap = low != 0 ? 3 : 0;
    for (int y = 0; y < p.height; ++y) {
        unsigned char* row = in.rows.data() + (std::size_t(y) + frame) * line;
        for (std::size_t k = 0; k < std::size_t((p.width + 7) / 8); ++k)
            row[(frame / 8 + k) ^ swap] = static_cast<unsigned char>(~p.bits[std::size_t(y) * p.bytes_per_row + k]);
        if (p.width % 8 != 0) row[(frame / 8 + std::size_t(p.width / 8)) ^ swap] |= static_cast<unsigned char>(0xffu >> (p.width % 8));
    }
    return in;
}

// ccinfo over the whole page in one chunk: the number of entries.
std::size_t ours_count(PixrInput& in) {
    session();
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&in.h), nullptr};
    QEngWord words[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::size_t entries = 0;
    if (QEngCallInitByName("ccinfo", words, &st) == 1) {
        QEngChunk& ci = *st->inChunks[0];
        ci = QEngChunk{};
        ci.data = in.rows.data();
        ci.bytes = int(in.rows.size());
        ci.lines = int(in.lines);
        ci.flags = QENG_CHUNK_LAST;
        for (int call = 0; call < 100000; ++call) {
            const int r = QEngCallProcess(st);
            const QEngChunk* o = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (o != nullptr && o->lines > 0) entries += std::size_t(o->lines);
            if (r != 1 && r != 2) break;
            if (o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) break;
            ci = QEngChunk{};
            ci.flags = QENG_CHUNK_LAST;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return entries;
}

std::vector<BilevelPage> bilevel_pages() {
    std::vector<BilevelPage> pages{benchsupport::a4_text_page_300dpi()};
    for (const BilevelPage& p : benchsupport::sample_scan_pages()) pages.push_back(p);
    return pages;
}

void rate(benchmark::State& state, const BilevelPage& page, double count) {
    state.counters["components"] = count;
    state.counters["Mpx/s"] =
        benchmark::Counter(double(page.width) * page.height * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void cc_ours(benchmark::State& state, const BilevelPage& page) {
    PixrInput in = pixr_of(page);
    std::size_t n = 0;
    for (auto _ : state) n = ours_count(in);
    rate(state, page, double(n));
}

void cc_opencv(benchmark::State& state, const BilevelPage& page) {
    cv::Mat bytes(page.height, page.width, CV_8U);
    for (int y = 0; y < page.height; ++y)
        for (int x = 0; x < page.width; ++x)
            bytes.at<std::uint8_t>(y, x) = (page.bits[std::size_t(y) * page.bytes_per_row + std::size_t(x / 8)] >> (7 - x % 8)) & 1;
    cv::Mat labels, stats, centroids;
    int n = 0;
    for (auto _ : state) n = cv::connectedComponentsWithStats(bytes, labels, stats, centroids, 8, CV_32S);
    rate(state, page, double(n - 1));
}

void cc_lept(benchmark::State& state, const BilevelPage& page) {
    PIX* pix = pix_of(page);
    l_int32 n = 0;
    for (auto _ : state) {
        BOXA* boxa = pixConnCompBB(pix, 8);
        n = boxaGetCount(boxa);
        boxaDestroy(&boxa);
    }
    pixDestroy(&pix);
    rate(state, page, double(n));
}

// A letter page at 300 dpi, RGB pixel-interleaved, paper with six strokes of saturated
// colours.
struct RgbPage {
    QEngGenericHeader h{};
    std::vector<unsigned char> rows;
    unsigned width = 2550, height = 3300;
    RgbPage() {
        QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
        h.type = QENG_HDR_TYPE_INTERNAL;
        h.imageParts = 3;
        h.bitsPerSample[0] = h.bitsPerSample[1] = h.bitsPerSample[2] = 8;
        h.photometry = QENG_COLOR_RGB_LINEAR;
        h.interleave = QENG_INTERLEAVE_PIXEL;
        h.dimCount = 2;
        h.dims[0] = width;
        h.dims[1] = height;
        h.bytesPerLine[0] = width * 3;
        rows.assign(std::size_t(width) * 3 * height, 248);
        const unsigned char colours[6][3] = {{255, 230, 0}, {0, 220, 255}, {255, 0, 200},
                                             {80, 255, 60}, {255, 120, 0},  {120, 80, 255}};
        for (unsigned k = 0; k < 6; ++k)
            for (unsigned y = 300 + 400 * k; y < 420 + 400 * k; ++y)
                for (unsigned x = 200 + 100 * k; x < 900 + 100 * k; ++x)
                    std::memcpy(&rows[(std::size_t(y) * width + x) * 3], colours[k], 3);
    }
};

// hlcinfo fed the page in one chunk (or, set_up_only, only made and ended): its entries.
std::size_t hlc_run(RgbPage& page, bool set_up_only) {
    session();
    QEngHeaderStruct* inputs[2] = {reinterpret_cast<QEngHeaderStruct*>(&page.h), nullptr};
    QEngWord words[] = {QEngWord("input:h"), QEngWord(inputs), 0, QENG_ARGV_END};
    QEngState* st = nullptr;
    std::size_t entries = 0;
    if (QEngCallInitByName("hlcinfo", words, &st) == 1 && !set_up_only) {
        QEngChunk& ci = *st->inChunks[0];
        ci = QEngChunk{};
        ci.data = page.rows.data();
        ci.bytes = int(page.rows.size());
        ci.lines = int(page.height);
        ci.flags = QENG_CHUNK_LAST;
        for (int call = 0; call < 1000; ++call) {
            const int r = QEngCallProcess(st);
            const QEngChunk* o = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (o != nullptr && o->lines > 0) entries += std::size_t(o->lines);
            if (r != 1 && r != 2) break;
            if (o != nullptr && (o->flags & QENG_CHUNK_LAST) != 0) break;
            ci = QEngChunk{};
            ci.flags = QENG_CHUNK_LAST;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return entries;
}

void hlc_bench(benchmark::State& state, bool set_up_only) {
    RgbPage page;
    std::size_t n = 0;
    for (auto _ : state) n = hlc_run(page, set_up_only);
    state.counters["regions"] = double(n);
    state.counters["Mpx/s"] = benchmark::Counter(double(page.width) * page.height * 1e-6,
                                                 benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

int main(int argc, char** argv) {
    cv::setNumThreads(1);
    setMsgSeverity(L_SEVERITY_NONE);
    for (const BilevelPage& p : bilevel_pages()) {
        benchmark::RegisterBenchmark(("ccinfo/ours/" + p.name).c_str(), cc_ours, p)->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("ccinfo/opencv_cc_with_stats/" + p.name).c_str(), cc_opencv, p)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
        benchmark::RegisterBenchmark(("ccinfo/pixConnCompBB/" + p.name).c_str(), cc_lept, p)
            ->Unit(benchmark::kMillisecond)->Iterations(1);
        // No goal is set for these: each row shows ours beside its peer, the set-up beside the whole run.
        benchrows::add({benchrows::info("ccinfo/ours/" + p.name, "ccinfo/opencv_cc_with_stats/" + p.name),
                        benchrows::info("ccinfo/ours/" + p.name, "ccinfo/pixConnCompBB/" + p.name)});
    }
    benchmark::RegisterBenchmark("hlcinfo/whole/letter300", hlc_bench, false)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchmark::RegisterBenchmark("hlcinfo/set_up/letter300", hlc_bench, true)->Unit(benchmark::kMillisecond)->Iterations(1);
    benchrows::add({benchrows::info("hlcinfo/set_up/letter300", "hlcinfo/whole/letter300")});
    return benchrows::main(argc, argv);
}
