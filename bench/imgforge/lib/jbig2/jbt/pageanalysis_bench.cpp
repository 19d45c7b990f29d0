// Page analysis of 300 dpi bilevel pages: getBoxesLossy (work copy, halftone test, split
// row, components of both parts) with a callback that paints every component's bitmap,
// beside Leptonica's pixConnComp with bitmaps (8-connected) on the same page in the same
// run. Pages: the generated A4 text page and the sample scans. Before timing, the
// component counts must agree but for the components the split row cuts in two.
#include "jbt_pagean.h"
#include "jbt_state.h"
#include "ipconncomp.h"
#include "pixr.h"

#include "pages.h"
#include "rows.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifdef HAVE_LEPTONICA
#include <leptonica/allheaders.h>
#endif

namespace {

struct Framed {
    JbtState* st = nullptr;
    int32_t stride = 0;
    std::vector<uint32_t> words;
};

Framed framed_page(const benchsupport::WordPage& p) {
    Framed f;
    Jbt_initJbtState(&f.st, nullptr, nullptr, nullptr, nullptr, 1, 0);
    intptr_t size = 0;
    pixrComputeStride(f.st->ipwState, p.width, p.height, 1, 32, &f.stride, &size);
    const int wpr = f.stride / 4;
    f.words.assign(size_t(wpr) * (p.height + 64), 0);
    for (int y = 0; y < p.height; ++y)
        for (int k = 0; k < p.wpr(); ++k) f.words[size_t(y + 32) * wpr + 1 + k] = p.words[size_t(y) * p.wpr() + k];
    return f;
}

// Paints the component's bitmap from its runs (bottom row first) and frees it.
JbtResult paint_component(JbtState*, TclyCCData* d, int32_t left, int32_t top, int32_t w, int32_t h, int64_t,
                          int32_t, const CCRun* runs) {
    const int wpr = (w + 31) / 32;
    auto* bits = static_cast<uint32_t*>(std::calloc(size_t(wpr) * size_t(h), 4));
    for (const CCRun* r = runs; r; r = r->next) {
        uint32_t* row = bits + size_t(r->row - top) * wpr;
        // Whole words at once, as the analysis paints its tokens.
        const int s = r->start - left, e = r->end - left, ws = s >> 5, we = e >> 5;
        const uint32_t head = 0xFFFFFFFFu >> (s & 31), tail = ~(0x7FFFFFFFu >> (e & 31));
        if (ws == we) {
            row[ws] |= head & tail;
            continue;
        }
        row[ws] |= head;
        for (int k = ws + 1; k < we; ++k) row[k] = 0xFFFFFFFFu;
        row[we] |= tail;
    }
    benchmark::DoNotOptimize(bits[0]);
    std::free(bits);
    d->count++;
    return 0;
}

int32_t ours_once(const benchsupport::WordPage& p, Framed& f, int32_t* split) {
    TclyCCData* d = nullptr;
    tcly_ccDataInit(f.st, &d, 1, p.width, p.height, 300, 300, 1, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                    nullptr, 0);
    JbtAdtList* ht = nullptr;
    JbtAdtList* bl = nullptr;
    const JbtResult rc = getBoxesLossy(f.st, f.words.data(), p.width, p.height, f.stride, 1, 1, nullptr, nullptr, &ht,
                                       &bl, paint_component, d);
    const int32_t n = rc == 0 ? d->count : -1;
    if (split) *split = d->splitRow;
    JbtAdt_liFree(ht);
    JbtAdt_liFree(bl);
    tcly_ccDataFree(&d);
    return n;
}

void ours(benchmark::State& state, const benchsupport::WordPage* p) {
    Framed f = framed_page(*p);
    int32_t split = 0;
    int32_t n = 0;
    for (auto _ : state) n = ours_once(*p, f, &split);
    state.counters["components"] = n;
    state.counters["split_row"] = split;
    state.counters["Mpixel/s"] = benchmark::Counter(double(p->width) * p->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    Jbt_cleanupJbtState(&f.st);
}

#ifdef HAVE_LEPTONICA
PIX* lept_page(const benchsupport::WordPage& p) {
    PIX* pix = pixCreate(p.width, p.height, 1);
    l_uint32* data = pixGetData(pix);
    const int wpl = pixGetWpl(pix);
    for (int y = 0; y < p.height; ++y) std::memcpy(data + size_t(y) * wpl, &p.words[size_t(y) * p.wpr()], size_t(p.wpr()) * 4);
    return pix;
}

int32_t lept_once(PIX* pix) {
    PIXA* pixa = nullptr;
    BOXA* boxa = pixConnComp(pix, &pixa, 8);
    const int32_t n = boxaGetCount(boxa);
    boxaDestroy(&boxa);
    pixaDestroy(&pixa);
    return n;
}

void leptonica(benchmark::State& state, const benchsupport::WordPage* p) {
    PIX* pix = lept_page(*p);
    int32_t n = 0;
    for (auto _ : state) n = lept_once(pix);
    state.counters["components"] = n;
    state.counters["Mpixel/s"] = benchmark::Counter(double(p->width) * p->height / 1e6,
                                                    benchmark::Counter::kIsIterationInvariantRate);
    pixDestroy(&pix);
}
#endif

// The counts agree: ours finds at most a few more (the components cut at the split row).
bool check(const benchsupport::WordPage& p) {
    Framed f = framed_page(p);
    const int32_t n = ours_once(p, f, nullptr);
    Jbt_cleanupJbtState(&f.st);
    if (n < 0) return false;
#ifdef HAVE_LEPTONICA
    PIX* pix = lept_page(p);
    const int32_t m = lept_once(pix);
    pixDestroy(&pix);
    if (n < m || n > m + m / 100 + 20) {
        std::fprintf(stderr, "%s: %d components, Leptonica %d\n", p.name.c_str(), n, m);
        return false;
    }
#endif
    return true;
}

const bool registered = [] {
    for (const auto& p : benchsupport::word_bench_pages()) {
        if (!check(p)) std::exit(1);
        benchmark::RegisterBenchmark(("getBoxesLossy/" + p.name).c_str(), ours, &p)->Unit(benchmark::kMillisecond);
#ifdef HAVE_LEPTONICA
        benchmark::RegisterBenchmark(("pixConnComp/" + p.name).c_str(), leptonica, &p)->Unit(benchmark::kMillisecond);
        // No goal is set: ours prints beside Leptonica.
        benchrows::add({benchrows::info("getBoxesLossy/" + p.name, "pixConnComp/" + p.name)});
#else
        benchrows::add({benchrows::info("getBoxesLossy/" + p.name, "")});
#endif
    }
    return true;
}();

}  // namespace

BENCHROWS_MAIN();
