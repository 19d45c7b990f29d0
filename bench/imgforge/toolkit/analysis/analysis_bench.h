// What the analysis benchmarks share: the pages they run on (the A4 300 dpi grey and
// colour pages and the corpus JPEGs, as planar 8-bit samples) and a whole-image run of an
// engine operation by name, its output collected.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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

// Runs the operation over the whole page in one chunk; its first output's bytes.
inline std::vector<std::uint8_t> run(const char* op, std::vector<QEngWord> args, const Page& p) {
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
    std::vector<std::uint8_t> out;
    QEngState* st = nullptr;
    if (QEngCallInitByName(op, argv.data(), &st) == 1) {
        QEngChunk* in = st->inChunks[0];
        *in = QEngChunk{};
        in->data = const_cast<std::uint8_t*>(p.lines.data());
        in->bytes = int(p.lines.size());
        in->lines = p.height;
        in->flags = QENG_CHUNK_LAST;
        for (int k = 0; k < 64; ++k) {
            if (QEngCallProcess(st) != 1) break;
            const QEngChunk* c = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
            if (c == nullptr) break;
            if (c->bytes > 0) out.insert(out.end(), c->data, c->data + c->bytes);
            if (c->flags & QENG_CHUNK_LAST) break;
            *in = QEngChunk{};
            in->flags = QENG_CHUNK_LAST;
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return out;
}

}  // namespace analysisbench
