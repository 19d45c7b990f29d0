// Symbol-mode coding of bilevel pages beside libtiff's G4 coding of the same pages, in one
// run: the sample scans and A4 pages from the tests' glyph generator. Components come from
// the raster core's finder (8-connected); those under 6 x 6 go to the lossless matcher, the
// rest to the lossy tokenizer with the document encoder's default options. Every class of
// both becomes a symbol of one shared dictionary (the globals stream); the page stream holds
// page information, one text region placing every component's class and end of page, both
// through the token document's output operations in coding mode 2 (Huffman, custom tables)
// or 3 (arithmetic). The timed part is all of it, from the page's words to the two streams.
//
// Before timing, jbig2dec must decode each mode's streams to the placements painted here
// (the lossy classes stand for their members, so the page itself may differ: "diff_px"
// counts the pixels that do, "ink_px" the page's black ones). Goals: at most 0.55 x the G4
// bytes on the scans, 0.34 x on generated pages, 19 x libtiff's G4 encode time per page; the
// "pair" runs time mode 3 and the G4 encode in turn and give the ratio of their fastest runs.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "g4_libtiff.h"
#include "ipconncomp.h"
#include "jbt_lltok.h"
#include "jbt_tcly.h"
#include "jbt_tcutil.h"
#include "jbt_tok.h"
#include "jbtstreams.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "lib/jbig2/jbt/libtok-lossy/tok_internal.h"
#include "memtiff.h"
#include "page_rows.h"
#include "pages.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Page = benchsupport::WordPage;

// The sample scans, then two noisy A4 pages of the glyph generator.
const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> v;
        for (const auto& scan : benchsupport::sample_scan_pages()) v.push_back(benchsupport::word_page(scan));
        for (const auto& glyphs : benchsupport::glyph_a4_pages()) v.push_back(benchsupport::word_page(glyphs));
        return v;
    }();
    return all;
}

// ---- Components and both tokenizers ----

struct Box {
    int32_t x, y, w, h;
};

struct Session {
    JbtState* st = nullptr;
    JbtLlTokMatcher* ll = nullptr;
    JbtTokTokenizer* lossy = nullptr;
    int32_t next_id = 0;
    int64_t small = 0;
    std::vector<Box> boxes;  // by token index, the tokenizers' data word
    std::vector<const CCRun*> list;
};

int on_component(IPWState*, void* data, int32_t x, int32_t y, int32_t w, int32_t h, int64_t,
                 int32_t count, const CCRun* first) {
    auto* s = static_cast<Session*>(data);
    const int32_t index = int32_t(s->boxes.size());
    s->boxes.push_back({x, y, w, h});
    // The finder lists runs bottom row first, right to left.
    s->list.clear();
    for (const CCRun* r = first; r && int32_t(s->list.size()) < count; r = r->next) s->list.push_back(r);
    if (w < 6 && h < 6) {
        ++s->small;
        auto* runs = static_cast<JbtLlRun*>(s->st->malloc(s->list.size() * 2 * sizeof(JbtLlRun) + 4));
        int32_t n = 0, row = -1, prev_end = 0;
        for (std::size_t i = s->list.size(); i-- > 0;) {
            const CCRun* r = s->list[i];
            const int32_t ry = r->row - y, start = r->start - x, len = r->end - r->start + 1;
            if (ry != row) {
                // a new row: the row rule moves on by itself only when the run starts
                // at or left of the previous run's end
                if (row >= 0 && (ry != row + 1 || start > prev_end)) runs[n++] = {uint16_t(ry), 0};
                row = ry;
            }
            runs[n++] = {uint16_t(start), uint16_t(len)};
            prev_end = start + len;
        }
        JbtLlToken t{runs, n, int16_t(w), int16_t(h), intptr_t(index)};
        int32_t id = 0;
        if (JbtLlAddToken(s->ll, &t, s->next_id, &id) != 0) return 1;
        if (id == s->next_id) ++s->next_id;
        return 0;
    }
    JbtTokInput in{};
    in.width = uint16_t(w);
    in.height = uint16_t(h);
    in.wordsPerRow = uint16_t((w + 31) / 32);
    in.pixels = static_cast<uint32_t*>(s->st->calloc(std::size_t(in.wordsPerRow) * std::size_t(h), 4));
    for (const CCRun* r : s->list)
        for (int32_t c = r->start; c <= r->end; ++c) {
            const int32_t cx = c - x;
            in.pixels[std::size_t(r->row - y) * in.wordsPerRow + std::size_t(cx / 32)] |= 0x80000000u >> (cx % 32);
        }
    in.data = index;
    return JbtTokAddToken(s->lossy, &in) != 0;
}

// What one page came to.
struct Coded {
    Bytes globals, page;
    int64_t tokens = 0, small = 0, ll_classes = 0, lossy_classes = 0, single_use = 0;
    Bytes painted;  // the placements as PBM rows (only when asked)
};

// The symbol a placement refers to, for painting.
struct Placed {
    const jb2TokSymbolEntry* entry;
    int32_t left, top;
};

Coded symbol_mode(const Page& p, int mode, bool paint) {
    Session s;
    Coded c;
    if (Jbt_initJbtState(&s.st, nullptr, nullptr, nullptr, nullptr, 1, 0) != 0) std::abort();
    JbtState* st = s.st;
    JbtLlTokParams lp{0, st};
    JbtMatchOptions mo{};
    imgforge::jbt::tok_default_options(&mo, st);
    if (JbtLlTokInit(&s.ll, &lp) != 0 || JbtTokInit(&mo, &s.lossy) != 0) std::abort();
    if (ccFindComponents(st->ipwState, p.words.data(), p.wpr() * 4, 0, 0, p.width, p.height, 1, 1, 1, &s,
                         on_component, nullptr) != 0)
        std::abort();
    JbtAdtList* ll_out = nullptr;
    JbtAdtList* lossy_out = nullptr;
    if (JbtLlTokFinal(s.ll, &ll_out) != 0 || JbtTokFinal(s.lossy, &lossy_out) != 0) std::abort();
    c.tokens = int64_t(s.boxes.size());
    c.small = s.small;
    c.ll_classes = ll_out->count;
    c.lossy_classes = lossy_out->count;

    // One symbol a class; the instances refer to the entries, which stay where they are.
    std::vector<jb2TokSymbolEntry> entries;
    entries.reserve(std::size_t(ll_out->count + lossy_out->count));
    std::vector<Placed> placed;
    placed.reserve(s.boxes.size());
    std::vector<uint32_t*> painted_bitmaps;
    for (JbtAdtListNode* n = ll_out->head; n; n = n->next) {
        auto* k = static_cast<JbtLlTokClass*>(n->data);
        JbtSymbolEntry e{};
        const int32_t wpr = (k->width + 31) / 32;
        if (RunsToUnframedBitmap(&e, k->runs, k->runCount, k->height, wpr, 0, st) != 0) std::abort();
        painted_bitmaps.push_back(e.bitmap);
        entries.push_back({e.bitmap, nullptr, k->memberCount, uint16_t(k->width), uint16_t(k->height),
                           uint16_t(wpr), 0});
        for (JbtAdtListNode* m = k->members->head; m; m = m->next) {
            const Box& b = s.boxes[std::size_t(reinterpret_cast<intptr_t>(m->data))];
            placed.push_back({&entries.back(), b.x, b.y});
        }
    }
    for (JbtAdtListNode* n = lossy_out->head; n; n = n->next) {
        auto* k = static_cast<JbtTokOutClass*>(n->data);
        entries.push_back({k->pixels, nullptr, int32_t(k->members->count), k->width, k->height, k->wordsPerRow, 0});
        for (JbtAdtListNode* m = k->members->head; m; m = m->next) {
            // The member's pixel (x, y) lies on the representative's (x + dx, y + dy).
            const auto* o = static_cast<const JbtTokOutMember*>(m->data);
            const Box& b = s.boxes[std::size_t(o->data)];
            placed.push_back({&entries.back(), b.x - o->dx, b.y - o->dy});
        }
    }
    for (const auto& e : entries) c.single_use += e.memberCount == 1;
    std::vector<jb2TokInstance> instances;
    instances.reserve(placed.size());
    for (Placed& q : placed) {
        // A representative re-centred over the page's first row or column starts on it.
        q.left = std::max(q.left, 0);
        q.top = std::max(q.top, 0);
        instances.push_back({const_cast<jb2TokSymbolEntry*>(q.entry), nullptr, uint16_t(q.left),
                             uint16_t(q.top + q.entry->height - 1)});
    }

    jb2TokOutput* out = nullptr;
    auto take = [&](Bytes* to) {
        uint8_t* b = nullptr;
        intptr_t n = 0;
        if (jb2_outTake(out, &b, &n) != 0) std::abort();
        to->assign(b, b + n);
        st->free(b);
    };
    const uint8_t status = 0;
    const int32_t zero = 0;
    if (jb2_outOpen(nullptr, st, mode, nullptr, 0, &out, nullptr) != 0 ||
        jb2_outSectionDict(entries.data(), int32_t(entries.size()), nullptr, nullptr, nullptr, nullptr, out) != 0)
        std::abort();
    take(&c.globals);
    if (jb2_outPageInfo(p.width, p.height, 300, 300, out, &status) != 0 ||
        jb2_outTextRegion(instances.data(), int32_t(instances.size()), p.width, p.height, 0, 0, nullptr, 1, 0, 1,
                          out, &zero) != 0 ||
        jb2_outEndOfPage(out) != 0)
        std::abort();
    take(&c.page);
    jb2_outReleaseDicts(nullptr, out);
    if (jb2_outClose(out) != 0) std::abort();

    if (paint) {
        const std::size_t bpr = (std::size_t(p.width) + 7) / 8;
        c.painted.assign(bpr * std::size_t(p.height), 0);
        for (const Placed& q : placed)
            for (int32_t y = 0; y < q.entry->height && q.top + y < p.height; ++y)
                for (int32_t x = 0; x < q.entry->width && q.left + x < p.width; ++x)
                    if (q.entry->bitmap[std::size_t(y) * q.entry->wordsPerRow + std::size_t(x / 32)] >> (31 - x % 32) & 1)
                        c.painted[std::size_t(q.top + y) * bpr + std::size_t(q.left + x) / 8] |=
                            uint8_t(0x80u >> ((q.left + x) % 8));
    }

    for (uint32_t* b : painted_bitmaps) st->free(b);
    for (JbtAdtListNode* n = ll_out->head; n; n = n->next) {
        auto* k = static_cast<JbtLlTokClass*>(n->data);
        if (k->members) JbtAdt_liFree(k->members);
    }
    JbtLlTokFreeOutput(ll_out, st);
    JbtTokFreeOutput(s.lossy, lossy_out, 1);
    JbtTokClose(s.lossy);
    Jbt_cleanupJbtState(&s.st);
    return c;
}

// ---- The check, once a page and mode ----

struct Checked {
    std::size_t g4_bytes = 0;
    bool valid[4] = {};
    int64_t diff_px = 0, ink_px = 0;
};

Checked& checked(std::size_t i) {
    static std::map<std::size_t, Checked> cache;
    auto it = cache.find(i);
    if (it != cache.end()) return it->second;
    Checked& ch = cache[i];
    const Page& p = pages()[i];
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    ch.g4_bytes = benchsupport::tiff_raw_strip(m).size();
    for (int mode = 2; mode <= 3; ++mode) {
        const Coded c = symbol_mode(p, mode, true);
        ch.valid[mode] = benchsupport::jbig2dec_rows(c.globals, c.page, p.width, p.height) == c.painted;
        ch.diff_px = 0;
        ch.ink_px = 0;
        for (std::size_t b = 0; b < c.painted.size(); ++b) {
            ch.diff_px += __builtin_popcount(unsigned(c.painted[b] ^ p.bits[b]));
            ch.ink_px += __builtin_popcount(unsigned(p.bits[b]));
        }
    }
    return ch;
}

void bm_symbol_mode(benchmark::State& state, int mode) {
    const std::size_t i = std::size_t(state.range(0));
    const Page& p = pages()[i];
    state.SetLabel(p.name);
    Checked& ch = checked(i);
    if (!ch.valid[mode]) {
        state.SkipWithError("jbig2dec does not decode the streams to the placements");
        return;
    }
    Coded c;
    for (auto _ : state) {
        c = symbol_mode(p, mode, false);
        benchmark::DoNotOptimize(c.page.data());
    }
    const double bytes = double(c.globals.size() + c.page.size());
    state.counters["out_kB"] = bytes / 1024.0;
    state.counters["dict_kB"] = double(c.globals.size()) / 1024.0;
    state.counters["region_kB"] = double(c.page.size()) / 1024.0;
    state.counters["vs_g4"] = bytes / double(ch.g4_bytes);
    state.counters["tokens"] = double(c.tokens);
    state.counters["small"] = double(c.small);
    state.counters["classes"] = double(c.ll_classes + c.lossy_classes);
    state.counters["single_use"] = double(c.single_use);
    state.counters["diff_px"] = double(ch.diff_px);
    state.counters["ink_px"] = double(ch.ink_px);
}

void bm_g4(benchmark::State& state) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    benchsupport::time_g4_encode(state, p);
    state.counters["g4_kB"] = double(checked(std::size_t(state.range(0))).g4_bytes) / 1024.0;
}

// Symbol mode and libtiff's G4 encode in turn.
void bm_pair(benchmark::State& state, int mode) {
    const std::size_t i = std::size_t(state.range(0));
    const Page& p = pages()[i];
    state.SetLabel(p.name);
    if (!checked(i).valid[mode]) {
        state.SkipWithError("jbig2dec does not decode the streams to the placements");
        return;
    }
    benchsupport::time_in_turn_with_g4(state, p, [&] {
        const Coded c = symbol_mode(p, mode, false);
        benchmark::DoNotOptimize(c.page.data());
    });
}

void page_args(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < pages().size(); ++i) b->Arg(int(i));
}

BENCHMARK_CAPTURE(bm_symbol_mode, mode2, 2)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_symbol_mode, mode3, 3)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_g4)->Apply(page_args)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_pair, mode3, 3)->Apply(page_args)->Unit(benchmark::kMillisecond);

// At most 19 x libtiff's G4 encode time a page (the bytes' goals stand in the counters); a
// pair run's ratio is its vs_g4_time counter.
const bool page_rows = benchsupport::add_page_rows(pages().size(), [](const std::string& i) {
    return std::vector<benchrows::Row>{
        benchrows::at_most("bm_symbol_mode/mode2/" + i, "bm_g4/" + i, 19),
        benchrows::at_most("bm_symbol_mode/mode3/" + i, "bm_g4/" + i, 19),
        benchrows::info("bm_pair/mode3/" + i, ""),
    };
});

}  // namespace

BENCHROWS_MAIN();
