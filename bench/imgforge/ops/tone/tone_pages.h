// What the tone benchmarks share: their pages (two corpus scans, the A4 grey page, the
// same in three shifted channels and widened to 16 bits) and one run of an operation over a
// page.
#pragma once

#include <chrono>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine_once.h"
#include "corpus_jpeg.h"
#include "pages.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_library.h"
#include "qeng_state.h"

namespace tonebench {

struct Page {
    int width = 0, height = 0, channels = 0, depth = 8;
    std::vector<std::uint8_t> pixels;  // pixel interleaved
    std::size_t bytes() const { return pixels.size(); }
};

inline Page read_jpeg(const std::string& name, bool grey = false) {
    testsupport::JpegPage j = testsupport::read_corpus_jpeg(name, grey);
    Page p;
    p.width = j.width;
    p.height = j.height;
    p.channels = j.channels;
    p.pixels = std::move(j.pixels);
    return p;
}

inline const Page& page_1555() {
    static const Page p = read_jpeg("1555.007.jpg");
    return p;
}
inline const Page& page_lucasta() {
    static const Page p = read_jpeg("lucasta.047.jpg");
    return p;
}
inline const Page& a4_grey() {
    static const Page p = [] {
        const auto& g = benchsupport::a4_grey_page_300dpi();
        Page q;
        q.width = g.width;
        q.height = g.height;
        q.channels = 1;
        q.pixels = g.pixels;
        return q;
    }();
    return p;
}
// The grey page in three channels, each shifted so that they differ.
inline const Page& a4_rgb() {
    static const Page p = [] {
        const Page& g = a4_grey();
        Page q = g;
        q.channels = 3;
        q.pixels.resize(g.pixels.size() * 3);
        for (std::size_t i = 0; i < g.pixels.size(); ++i)
            for (int c = 0; c < 3; ++c) q.pixels[i * 3 + std::size_t(c)] = std::uint8_t(g.pixels[i] + 40 * c);
        return q;
    }();
    return p;
}
inline const Page& a4_grey16() {
    static const Page p = [] {
        Page q = a4_grey();
        q.depth = 16;
        std::vector<std::uint8_t> w(q.pixels.size() * 2);
        for (std::size_t i = 0; i < q.pixels.size(); ++i) {
            const std::uint16_t v = std::uint16_t(q.pixels[i] * 257);
            std::memcpy(&w[2 * i], &v, 2);
        }
        q.pixels = std::move(w);
        return q;
    }();
    return p;
}

using benchsupport::engine_ready;

// One run of an operation over a page, fed 32 lines a call; the output when keep is given.
// With a timed state the fresh copy of the page is made with its clock stopped, so that the
// time is the operation's alone.
inline bool run_op(const char* name, const std::vector<QEngWord>& extra, const Page& page, int mask_bits,
            std::vector<std::uint8_t>* keep, benchmark::State* timed = nullptr, double* seconds = nullptr) {
    // seconds, where given, takes the run's time without the fresh copy of the page.
    const auto start = std::chrono::steady_clock::now();
    double copying = 0;
    QEngGenericHeader h{};
    auto* hs = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngInitGenericHeader(hs);
    h.imageParts = unsigned(page.channels);
    for (int c = 0; c < page.channels; ++c) h.bitsPerSample[c] = mask_bits != 0 ? unsigned(mask_bits) : unsigned(page.depth);
    h.dimCount = 2;
    h.dims[0] = unsigned(page.width);
    h.dims[1] = unsigned(page.height);
    h.interleave = page.channels > 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    h.photometry = page.channels > 1 ? 2 : 1;
    QEngHeaderFillInBytes(hs);
    QEngHeaderStruct* inputs[2] = {hs, nullptr};
    std::vector<QEngWord> argv = {QEngWord("input:h"), QEngWord(inputs), 0};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(QENG_ARGV_END);
    QEngState* st = nullptr;
    if (QEngCallInitByName(name, argv.data(), &st) != 1) {
        if (st != nullptr) QEngCallEnd(st);
        return false;
    }
    const std::size_t line = std::size_t(QEngHeaderGetTotalBytes(hs));
    // The operation may work in place: each run starts from a fresh copy, in a buffer kept
    // between runs so that no run pays for new pages.
    static std::vector<std::uint8_t> data;
    if (timed != nullptr) timed->PauseTiming();
    const auto copy_start = std::chrono::steady_clock::now();
    data.assign(page.pixels.begin(), page.pixels.end());
    data.resize(line * std::size_t(page.height));
    copying = std::chrono::duration<double>(std::chrono::steady_clock::now() - copy_start).count();
    if (timed != nullptr) timed->ResumeTiming();
    bool ok = true;
    for (int y = 0; y < page.height && ok; y += 32) {
        const int n = std::min(32, page.height - y);
        QEngChunk* c = st->inChunks[0];
        *c = QEngChunk{};
        c->data = data.data() + std::size_t(y) * line;
        c->lines = n;
        c->bytes = int(std::size_t(n) * line);
        c->flags = y + n >= page.height ? QENG_CHUNK_LAST : 0;
        const int p = QEngCallProcess(st);
        ok = p == 1 || p == 2;
        const QEngChunk* o = st->outChunks[0];
        if (ok && keep != nullptr && o != nullptr && o->data != nullptr) keep->insert(keep->end(), o->data, o->data + o->bytes);
        benchmark::DoNotOptimize(o);
    }
    QEngCallEnd(st);
    if (seconds != nullptr)
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - copying;
    return ok;
}

}  // namespace tonebench
