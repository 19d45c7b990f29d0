// Symbol-mode tokenizing of bilevel pages beside libtiff's G4 coding of the same pages, in
// one run: the sample scans and A4 pages from the tests' glyph generator. Components come
// from the raster core's finder (8-connected); those under 6 x 6 go to the lossless
// matcher, the rest to the lossy tokenizer, and both give their classes out as at the end
// of a section. Goal per page: at most 19 x libtiff's G4 encode time.
//
// The JBIG2 segment writers (symbol dictionary, text region) are not in the tree yet, so
// the coded size and the jbig2dec check are not measured here; the class counts are the
// measure of what the dictionary will hold.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipconncomp.h"
#include "jbt_lltok.h"
#include "jbt_tok.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"
#include "memtiff.h"
#include "testsupport.h"

namespace {

struct Page {
    std::string name;
    int32_t width = 0, height = 0, words = 0;
    std::vector<uint32_t> bits;  // 1 black, first pixel in the most significant bit
};

Page page_from_rows(const std::string& name, int32_t w, int32_t h,
                    const std::vector<std::vector<uint8_t>>& rows, bool one_is_black) {
    Page p;
    p.name = name;
    p.width = w;
    p.height = h;
    p.words = (w + 31) / 32;
    p.bits.assign(size_t(p.words) * size_t(h), 0);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            bool bit = (rows[size_t(y)][size_t(x / 8)] >> (7 - x % 8)) & 1;
            if (bit == one_is_black) p.bits[size_t(y) * size_t(p.words) + size_t(x / 32)] |= 0x80000000u >> (x % 32);
        }
    return p;
}

bool load_tiff(const std::string& path, const std::string& name, Page* out) {
    TIFF* t = TIFFOpen(path.c_str(), "r");
    if (!t) return false;
    uint32_t w = 0, h = 0;
    uint16_t photometric = PHOTOMETRIC_MINISWHITE, bps = 1;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
    if (bps != 1) {
        TIFFClose(t);
        return false;
    }
    std::vector<std::vector<uint8_t>> rows(h, std::vector<uint8_t>(size_t(TIFFScanlineSize(t))));
    for (uint32_t y = 0; y < h; ++y) TIFFReadScanline(t, rows[y].data(), y, 0);
    TIFFClose(t);
    *out = page_from_rows(name, int32_t(w), int32_t(h), rows, photometric == PHOTOMETRIC_MINISWHITE);
    return true;
}

bool load_pbm(const std::string& path, const std::string& name, Page* out) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int32_t w = 0, h = 0;
    in >> magic >> w >> h;
    in.get();
    if (magic != "P4" || w <= 0 || h <= 0) return false;
    std::vector<std::vector<uint8_t>> rows(size_t(h), std::vector<uint8_t>(size_t((w + 7) / 8)));
    for (auto& r : rows) in.read(reinterpret_cast<char*>(r.data()), std::streamsize(r.size()));
    *out = page_from_rows(name, w, h, rows, true);
    return bool(in);
}

std::vector<Page>& pages() {
    static std::vector<Page> all = [] {
        std::vector<Page> v;
        auto corpus = testsupport::corpus_dir();
        for (const char* n : {"feyn.tif", "pageseg1.tif", "witten.tif", "scots-frag.tif"}) {
            Page p;
            if (!corpus.empty() && load_tiff((corpus / n).string(), n, &p)) v.push_back(std::move(p));
        }
        testsupport::TempDir dir;
        std::string gen = testsupport::python() + " " +
                          (testsupport::source_dir() / "tests/imgforge/lib/jbig2/jbt/jbt_glyph_pages.py").string();
        for (int seed : {1, 2}) {
            if (testsupport::run(gen + " " + dir.path().string() + " " + std::to_string(seed) + " noisy 4") != 0)
                std::abort();
            Page p;
            if (!load_pbm((dir / "page.pbm").string(), "glyphs" + std::to_string(seed), &p)) std::abort();
            v.push_back(std::move(p));
        }
        return v;
    }();
    return all;
}

// ---- Symbol mode: components, both tokenizers, classes out ----

struct Session {
    JbtState* st = nullptr;
    JbtLlTokMatcher* ll = nullptr;
    JbtTokTokenizer* lossy = nullptr;
    int32_t next_id = 0;
    int64_t tokens = 0, small = 0;
    std::vector<JbtLlRun> runs;
};

int on_component(IPWState*, void* data, int32_t x, int32_t y, int32_t w, int32_t h, int64_t,
                 int32_t count, const CCRun* first) {
    auto* s = static_cast<Session*>(data);
    ++s->tokens;
    // The finder lists runs bottom row first, right to left.
    std::vector<const CCRun*> list;
    list.reserve(size_t(count));
    for (const CCRun* r = first; r && int32_t(list.size()) < count; r = r->next) list.push_back(r);
    if (w < 6 && h < 6) {
        ++s->small;
        auto* runs = static_cast<JbtLlRun*>(s->st->malloc(list.size() * 2 * sizeof(JbtLlRun) + 4));
        int32_t n = 0, row = -1, prev_end = 0;
        for (size_t i = list.size(); i-- > 0;) {
            const CCRun* r = list[i];
            int32_t ry = r->row - y, start = r->start - x, len = r->end - r->start + 1;
            if (ry != row) {
                // a new row: the row rule moves on by itself only when the run starts
                // at or left of the previous run's end
                if (row >= 0 && (ry != row + 1 || start > prev_end)) runs[n++] = {uint16_t(ry), 0};
                row = ry;
            }
            runs[n++] = {uint16_t(start), uint16_t(len)};
            prev_end = start + len;
        }
        JbtLlToken t{runs, n, int16_t(w), int16_t(h), intptr_t(s->tokens)};
        int32_t id = 0;
        if (JbtLlAddToken(s->ll, &t, s->next_id, &id) != 0) return 1;
        if (id == s->next_id) ++s->next_id;
        return 0;
    }
    JbtTokInput in{};
    in.width = uint16_t(w);
    in.height = uint16_t(h);
    in.wordsPerRow = uint16_t((w + 31) / 32);
    in.pixels = static_cast<uint32_t*>(s->st->calloc(size_t(in.wordsPerRow) * size_t(h), 4));
    for (const CCRun* r : list)
        for (int32_t c = r->start; c <= r->end; ++c) {
            int32_t cx = c - x;
            in.pixels[size_t(r->row - y) * in.wordsPerRow + size_t(cx / 32)] |= 0x80000000u >> (cx % 32);
        }
    in.data = int32_t(s->tokens);
    return JbtTokAddToken(s->lossy, &in) != 0;
}

struct Counts {
    int64_t tokens = 0, small = 0, ll_classes = 0, lossy_classes = 0;
};

Counts symbol_mode(const Page& p) {
    Session s;
    Counts c;
    if (Jbt_initJbtState(&s.st, nullptr, nullptr, nullptr, nullptr, 1, 0) != 0) std::abort();
    JbtLlTokParams lp{0, s.st};
    JbtMatchOptions mo{};
    imgforge::jbt::tok_default_options(&mo, s.st);
    if (JbtLlTokInit(&s.ll, &lp) != 0 || JbtTokInit(&mo, &s.lossy) != 0) std::abort();
    if (ccFindComponents(s.st->ipwState, p.bits.data(), p.words * 4, 0, 0, p.width, p.height, 1, 1, 1,
                         &s, on_component, nullptr) != 0)
        std::abort();
    JbtAdtList* ll_out = nullptr;
    JbtAdtList* lossy_out = nullptr;
    if (JbtLlTokFinal(s.ll, &ll_out) != 0 || JbtTokFinal(s.lossy, &lossy_out) != 0) std::abort();
    c.tokens = s.tokens;
    c.small = s.small;
    c.ll_classes = ll_out->count;
    c.lossy_classes = lossy_out->count;
    for (JbtAdtListNode* n = ll_out->head; n; n = n->next) {
        auto* k = static_cast<JbtLlTokClass*>(n->data);
        if (k->members) JbtAdt_liFree(k->members);
    }
    JbtLlTokFreeOutput(ll_out, s.st);
    JbtTokFreeOutput(s.lossy, lossy_out, 1);
    JbtTokClose(s.lossy);
    Jbt_cleanupJbtState(&s.st);
    return c;
}

// ---- libtiff's G4 of the same page ----

size_t g4_libtiff(const Page& p) {
    benchsupport::MemTiff f;
    TIFF* t = benchsupport::open_mem_tiff(f, "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(p.height));
    const size_t bpr = size_t((p.width + 7) / 8);
    std::vector<uint8_t> bytes(bpr * size_t(p.height));
    for (int32_t y = 0; y < p.height; ++y)
        for (size_t b = 0; b < bpr; ++b) {
            uint32_t w = p.bits[size_t(y) * size_t(p.words) + b / 4];
            bytes[size_t(y) * bpr + b] = uint8_t(w >> (24 - 8 * (b % 4)));
        }
    TIFFWriteEncodedStrip(t, 0, bytes.data(), tmsize_t(bytes.size()));
    TIFFClose(t);
    return f.data.size();
}

void bm_symbol_mode(benchmark::State& state, size_t index) {
    const Page& p = pages()[index];
    Counts c;
    for (auto _ : state) c = symbol_mode(p);
    state.counters["tokens"] = double(c.tokens);
    state.counters["small"] = double(c.small);
    state.counters["ll_classes"] = double(c.ll_classes);
    state.counters["lossy_classes"] = double(c.lossy_classes);
    state.SetLabel(p.name);
}

void bm_g4(benchmark::State& state, size_t index) {
    const Page& p = pages()[index];
    size_t bytes = 0;
    for (auto _ : state) bytes = g4_libtiff(p);
    state.counters["g4_kB"] = double(bytes) / 1024.0;
    state.SetLabel(p.name);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    for (size_t i = 0; i < pages().size(); ++i) {
        benchmark::RegisterBenchmark(("symbol_mode/" + pages()[i].name).c_str(), bm_symbol_mode, i)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("g4_libtiff/" + pages()[i].name).c_str(), bm_g4, i)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
