// What the analysis benchmarks share: the pages they run on (the A4 300 dpi grey and
// colour pages and the corpus JPEGs, as planar 8-bit samples) and a run of an engine
// operation by name over a whole page, fed in chunks through the call protocol.
#pragma once

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_session.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdr.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"
#include "testsupport.h"

namespace analysisbench {

// A page as planes: per line, each part's row of bytes.
struct Page {
    std::string name;
    int width = 0, height = 0, parts = 0;
    std::vector<std::uint8_t> lines;
};

inline Page from_mat(const std::string& name, const cv::Mat& m) {
    Page p{name, m.cols, m.rows, m.channels(), {}};
    p.lines.resize(std::size_t(p.width) * p.height * p.parts);
    for (int y = 0; y < p.height; ++y)
        for (int c = 0; c < p.parts; ++c) {
            std::uint8_t* out = p.lines.data() + (std::size_t(y) * p.parts + c) * p.width;
            // OpenCV keeps colour as B, G, R: part 0 is red.
            const int from = p.parts == 3 ? 2 - c : c;
            for (int x = 0; x < p.width; ++x) out[x] = m.ptr<std::uint8_t>(y)[x * p.parts + from];
        }
    return p;
}

// The pages: grey ones when colour is false, else colour ones.
inline std::vector<Page> pages(bool colour) {
    std::vector<Page> out;
    if (!colour) {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        out.push_back({"a4_grey", g.width, g.height, 1, g.pixels});
    } else {
        const auto& c = benchsupport::a4_colour_page_300dpi();
        out.push_back({"a4_colour", c.width, c.height, 3, c.planes});
    }
    for (const char* f : {"lucasta.047.jpg", "w91frag.jpg", "1555.007.jpg"}) {
        const cv::Mat m = cv::imread((testsupport::corpus_dir() / f).string(), cv::IMREAD_UNCHANGED);
        if (m.empty() || (m.channels() == 3) != colour) continue;
        out.push_back(from_mat(f, m));
    }
    return out;
}

// Part c of page p as a cv::Mat over its lines (a view, lines parts * width apart).
inline cv::Mat plane(const Page& p, int c) {
    return cv::Mat(p.height, p.width, CV_8U, const_cast<std::uint8_t*>(p.lines.data()) + std::size_t(c) * p.width,
                   std::size_t(p.width) * p.parts);
}

constexpr int chunk_lines = 32;  // the input's preferred chunk, so no input backs up

// Calls without new input for output still owed (after a chunk, or after the page's last
// one); an operation that still owes it by then never gives it.
constexpr int drain_calls = 64;

// One run of the operation over the whole page, fed in chunks of chunk_lines lines; each
// output chunk with bytes is handed to look and not kept (a growing copy of the output
// would cost more than many operations). False when a call fails, or when the operation
// does not give its last output chunk after the page's last line (a sink, without outputs,
// is done once it has taken that line).
template <class Look>
bool run(const char* op, const std::vector<QEngWord>& args, const Page& p, Look&& look) {
    QEngGenericHeader g{};
    auto* h = reinterpret_cast<QEngHeaderStruct*>(&g);
    QEngInitGenericHeader(h);
    h->type = QENG_HDR_TYPE_INTERNAL;
    h->imageParts = std::uint32_t(p.parts);
    for (int c = 0; c < p.parts; ++c) h->bitsPerSample[c] = 8;
    h->dimCount = 2;
    h->dims[0] = std::uint32_t(p.width);
    h->dims[1] = std::uint32_t(p.height);
    QEngHeaderFillInBytes(h);
    QEngHeaderStruct* list[2] = {h, nullptr};
    std::vector<QEngWord> argv = {reinterpret_cast<QEngWord>("input:h"), reinterpret_cast<QEngWord>(list), 0};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) != 1 || st == nullptr || st->inChunks == nullptr ||
        st->inChunks[0] == nullptr) {
        if (st != nullptr) QEngAbsoluteCallEnd(st);
        return false;
    }
    const bool has_output = st->outChunks != nullptr && st->outChunks[0] != nullptr;
    bool finished = false;
    // One process call on the input slot as set; 2 asks for another call without new input.
    const auto call = [&]() {
        for (int k = 0; k < drain_calls; ++k) {
            const int r = QEngCallProcess(st);
            if (r < 0 || (r == 0 && st->error)) return false;
            const QEngChunk* out = has_output ? st->outChunks[0] : nullptr;
            if (r != 0 && out != nullptr) {
                if (out->bytes > 0) look(*out);
                if (out->flags & QENG_CHUNK_LAST) finished = true;
            }
            if (r != 2 || finished) return true;
            *st->inChunks[0] = QEngChunk{};
        }
        return false;
    };
    const std::size_t line = std::size_t(p.parts) * p.width;
    bool ok = true;
    int y = 0;
    // Output ending before the page does would leave lines unread: that fails too.
    for (; ok && !finished && y < p.height; y += chunk_lines) {
        const int n = std::min(chunk_lines, p.height - y);
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = const_cast<std::uint8_t*>(p.lines.data()) + std::size_t(y) * line;
        in->lines = n;
        in->bytes = int(std::size_t(n) * line);
        in->flags = y + n >= p.height ? QENG_CHUNK_LAST : 0;
        ok = call();
    }
    for (int k = 0; ok && has_output && !finished && k < drain_calls; ++k) {
        *st->inChunks[0] = QEngChunk{};
        ok = call();
    }
    if (QEngAbsoluteCallEnd(st) != 1) ok = false;
    return ok && y >= p.height && (finished || !has_output);
}

// The run with its output collected, for checking once before timing; false as run.
inline bool run_collect(const char* op, const std::vector<QEngWord>& args, const Page& p,
                        std::vector<std::uint8_t>& out) {
    out.clear();
    return run(op, args, p, [&out](const QEngChunk& c) { out.insert(out.end(), c.data, c.data + c.bytes); });
}

// The timed loop, one run a page, each output chunk looked at and nothing kept; a run that
// fails ends it with the benchmark skipped and the reason reported.
inline void time_runs(benchmark::State& state, const char* op, const std::vector<QEngWord>& args, const Page& p) {
    for (auto _ : state)
        if (!run(op, args, p, [](const QEngChunk& c) { benchmark::DoNotOptimize(c.data); })) {
            state.SkipWithError((std::string(op) + " failed or did not finish the page " + p.name).c_str());
            break;
        }
}

}  // namespace analysisbench
