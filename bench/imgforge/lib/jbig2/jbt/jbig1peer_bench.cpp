// The lossless generic region as the segment writer codes a whole page (page information,
// one immediate generic region, end of page) beside JBIG1 as jbigkit's programs code it
// (pbmtojbg -q, and the best of its -p and -m options tried), on the A4 text page, the
// sample scans and the glyph pages, in one run. The writer codes with the template block
// of its options; the caller here sets the smallest it finds (templates 0-3, TPGDON off and
// on, then the AT pixels moved one at a time), and the label names it. Goals: our bytes at
// most 1.0 x pbmtojbg -q's and its best's on every page; our decode time at most 1.0 x
// jbgtopbm's and 0.67 x jbig2dec's on the same pixels. Beside them "mode3_B": the page in
// symbol mode 3, lossless, as the PDF library codes it (globals and page block), and its
// ratio to the generic region's bytes and to G4's; "mode_block_per_jbg_q": the generic
// region with the mode's own block (template 2, nominal AT pixel) beside pbmtojbg -q.
//
// The timed loop is JbtDec decoding the page stream into a page. The peers are programs:
// each is timed over runs of its whole process (reading and writing its files included),
// and the process start of an empty command is subtracted; their decoded pages must equal
// the source, as jbig2dec's pages of both our codings must. G4 bytes (libtiff) are printed
// beside, as the earlier goals measured them.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "jbt_api.h"
#include "jbt_dec.h"
#include "jbt_image.h"
#include "jbtstreams.h"
#include "lib/jbig2/jbt/libjbig2/jb2tokout.h"
#include "lib/jbig2/jbt/libjbig2/jbtpagedesc.h"
#include "memtiff.h"
#include "pages.h"
#include "qeng_memory.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Page = benchsupport::WordPage;

const std::vector<Page>& pages() {
    static const std::vector<Page> all = [] {
        std::vector<Page> v = benchsupport::word_bench_pages();
        for (const auto& glyphs : benchsupport::glyph_a4_pages()) v.push_back(benchsupport::word_page(glyphs));
        return v;
    }();
    return all;
}

// The generic region's template block, set in the writer's options before it codes.
struct Choice {
    int tmpl = 2;
    int8_t atx[4] = {2, -3, 2, -2};
    int8_t aty[4] = {-1, -1, -2, -2};
    bool tpgdon = false;
    std::string text() const {
        std::string s = "T" + std::to_string(tmpl) + " AT";
        for (int i = 0; i < (tmpl == 0 ? 4 : 1); ++i)
            s += " (" + std::to_string(atx[i]) + "," + std::to_string(aty[i]) + ")";
        return s + (tpgdon ? " TPGDON" : "");
    }
};

// The page as one generic region through the writer's operations (coding mode 3), with
// the template block of c in the writer's options.
Bytes encode_ours(const Page& p, const Choice& c) {
    JbtState* st = benchsupport::state();
    jb2TokOutput* out = nullptr;
    if (jb2_outOpen(nullptr, st, 3, nullptr, 1, &out, nullptr) != 0) return {};
    jb2EncOptions* o = jb2_getEncOptions(out->enc);
    o->genericTemplate = int8_t(c.tmpl);
    for (int i = 0; i < 4; ++i) o->atX[i] = c.atx[i], o->atY[i] = c.aty[i];
    o->tpgdon = c.tpgdon ? 1 : 0;
    const std::uint8_t ok = 0;
    JbtImage* im = nullptr;
    Bytes stream;
    if (jb2_outPageInfo(p.width, p.height, 300, 300, out, &ok) == 0 &&
        JbtImage_wrap(st, const_cast<std::uint32_t*>(p.words.data()), p.width, p.height, p.wpr(), &im) == 0 &&
        jb2_outGenericRegion(im, 0, 0, 0, out) == 0 && jb2_outEndOfPage(out) == 0) {
        std::uint8_t* b = nullptr;
        intptr_t n = 0;
        if (jb2_outTake(out, &b, &n) == 0 && b) stream.assign(b, b + n);
        st->free(b);
    }
    if (im) {
        void* data = nullptr;
        JbtImage_unwrap(im, &data);
    }
    jb2_outClose(out);
    return stream;
}

// The smallest stream over the templates, TPGDON off and on, and then the first AT
// pixel moved about the best of those (the other three of template 0 after it).
Bytes encode_best(const Page& p, Choice& best) {
    Bytes smallest;
    auto take = [&](const Choice& c) {
        Bytes s = encode_ours(p, c);
        if (!s.empty() && (smallest.empty() || s.size() < smallest.size())) smallest.swap(s), best = c;
    };
    for (int t = 0; t <= 3; ++t)
        for (bool tp : {false, true}) {
            Choice c;
            c.tmpl = t;
            c.atx[0] = t <= 1 ? 3 : 2;
            c.tpgdon = tp;
            take(c);
        }
    const Choice base = best;
    // A pixel the template takes already (row 0 of the offsets is the coded row).
    auto fixed = [](int t, int x, int y) {
        static const int lo[4][3] = {{-1, -2, -4}, {-1, -2, -3}, {-1, -2, -2}, {9, -3, -4}};
        static const int hi[4][3] = {{1, 2, -1}, {2, 2, -1}, {1, 1, -1}, {-9, 1, -1}};
        return y >= -2 && y <= 0 && x >= lo[t][y + 2] && x <= hi[t][y + 2];
    };
    static const int8_t moves[][2] = {{-3, 0}, {-4, 0}, {-5, 0}, {-6, 0}, {-8, 0}, {-2, -1}, {-3, -1},
                                      {-4, -1}, {2, -1},  {3, -1}, {4, -1}, {5, -1}, {-2, -2}, {-1, -2},
                                      {1, -2},  {2, -2},  {3, -2}, {-3, -2}, {0, -3}};
    for (int k = 0; k < (base.tmpl == 0 ? 4 : 1); ++k) {
        const Choice from = best;
        for (const auto& m : moves) {
            Choice c = from;
            c.atx[k] = m[0], c.aty[k] = m[1];
            bool clash = fixed(base.tmpl, m[0], m[1]);
            for (int j = 0; j < 4; ++j)
                if (j != k && (base.tmpl == 0 || j == 0) && c.atx[j] == m[0] && c.aty[j] == m[1]) clash = true;
            if (!clash) take(c);
        }
    }
    return smallest;
}

// The page coded in symbol mode 3 losslessly, as the PDF library codes a lossless JBIG2
// page: every token to the lossless matcher, so only equal tokens share a symbol. The
// section's globals and the page's block; both empty on failure.
struct SymbolCoded {
    Bytes globals, page;
};
SymbolCoded encode_symbol_mode(const Page& p) {
    const JbtApiParams params{1, 10, 3, 0, 0, 0, 300, 0, 0, 0, 0, 3, 1, -1, 0, 1};
    JbtMatchOptions match{0.97f, 3, 1, 1, 10000, 10000, 10, 0, 8, 3, 6, 6, 2.0f, 1, 0, 0, nullptr, nullptr, nullptr};
    match.losslessSizeLimit = INT32_MAX;
    JbtApiHandle* h = nullptr;
    SymbolCoded c;
    if (JbtApi_init(&h, nullptr, nullptr, &params, &match, nullptr, nullptr) != 0 || !h) return c;
    JbtPageDesc desc{};
    uint8_t full = 0;
    JbtApiBlock dict{}, block{};
    if (imgforge::jbt::convertBuffToJbtPageDesc(&desc, p.width, p.height, int32_t(p.bytes_per_row), p.bits.data()) ==
            1 &&
        JbtApi_startSection(h) == 0 && JbtApi_addMonoPage(h, &desc, &full) == 0 && !full &&
        JbtApi_endSectionGetDict(h, 0, &dict) == 0 && JbtApi_getNextPosBlock(h, &block) == 0) {
        c.globals.assign(dict.data, dict.data + dict.length);
        c.page.assign(block.data, block.data + block.length);
    }
    std::free(dict.data);
    std::free(block.data);
    qeng_internal_free(desc.data);
    JbtApi_close(h);
    return c;
}

// JbtDec's page as PBM rows (1 black), or empty on failure.
Bytes decode_ours(const Page& p, const Bytes& stream, std::vector<std::uint32_t>& words) {
    JbtDecoder* dec = nullptr;
    if (JbtDec_init(&dec, nullptr, nullptr) != 0) return {};
    JbtAdtList* list = nullptr;
    std::fill(words.begin(), words.end(), 0u);
    const bool ok = JbtDec_buildDictList(dec, &list, nullptr) == 0 &&
                    JbtDec_renderBinaryImage(dec, list, stream.data(), stream.size(), words.data(), p.width,
                                             p.height, p.wpr()) == 0;
    JbtDec_close(&dec);
    if (!ok) return {};
    Bytes rows(p.bytes_per_row * std::size_t(p.height), 0);
    for (int y = 0; y < p.height; ++y)
        for (std::size_t i = 0; i < p.bytes_per_row; ++i)
            rows[std::size_t(y) * p.bytes_per_row + i] =
                std::uint8_t(words[std::size_t(y) * std::size_t(p.wpr()) + i / 4] >> (24 - 8 * (i % 4)));
    return rows;
}

Bytes pbm_rows(const Bytes& pbm, const Page& p) {
    const std::size_t n = p.bytes_per_row * std::size_t(p.height);
    return pbm.size() >= n ? Bytes(pbm.end() - std::ptrdiff_t(n), pbm.end()) : Bytes{};
}

// Mean wall milliseconds of a shell command over runs, less those of an empty command.
double command_ms(const std::string& cmd, int runs) {
    auto time = [runs](const std::string& c) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) testsupport::run(c);
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    };
    return time(cmd) - time("true");
}

void generic_vs_jbig1(benchmark::State& state) {
    const Page& p = pages()[std::size_t(state.range(0))];
    state.SetLabel(p.name);
    testsupport::TempDir dir;
    const std::string pbm = (dir / "page.pbm").string(), jbg = (dir / "page.jbg").string(),
                      back = (dir / "back.pbm").string(), jb2 = (dir / "page.jb2").string();
    Bytes head;
    const std::string h = "P4\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n";
    head.assign(h.begin(), h.end());
    head.insert(head.end(), p.bits.begin(), p.bits.end());
    testsupport::write_file(pbm, head);

    Choice choice;
    const Bytes ours = encode_best(p, choice);
    testsupport::write_file(jb2, ours);
    std::vector<std::uint32_t> words(std::size_t(p.wpr()) * std::size_t(p.height));
    if (ours.empty() || decode_ours(p, ours, words) != p.bits) {
        state.SkipWithError("our stream does not decode to the page");
        return;
    }
    // jbig2dec and jbgtopbm must give the page too.
    testsupport::run("jbig2dec -e -t pbm -o " + back + " " + jb2 + " >/dev/null 2>&1");
    if (pbm_rows(testsupport::read_file(back), p) != p.bits) {
        state.SkipWithError("jbig2dec does not decode our stream to the page");
        return;
    }
    const SymbolCoded sym = encode_symbol_mode(p);
    if (sym.page.empty() || benchsupport::jbig2dec_rows(sym.globals, sym.page, p.width, p.height) != p.bits) {
        state.SkipWithError("jbig2dec does not decode the symbol-mode streams to the page");
        return;
    }
    auto jbig1_bytes = [&](const std::string& opts) {
        testsupport::run("pbmtojbg " + opts + " " + pbm + " " + jbg);
        return double(testsupport::read_file(jbg).size());
    };
    const double q = jbig1_bytes("-q");
    double best = q;
    std::string best_opts = "-q";
    for (int opt : {0, 8, 16, 24, 28, 64, 72, 92})
        for (int mx : {0, 8, 127}) {
            const std::string o = "-q -p " + std::to_string(opt) + " -m " + std::to_string(mx);
            const double n = jbig1_bytes(o);
            if (n < best) best = n, best_opts = o;
        }
    jbig1_bytes(best_opts);
    testsupport::run("jbgtopbm " + jbg + " " + back);
    if (pbm_rows(testsupport::read_file(back), p) != p.bits) {
        state.SkipWithError("jbgtopbm does not decode pbmtojbg's stream to the page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(decode_ours(p, ours, words));

    const auto t0 = std::chrono::steady_clock::now();
    const int runs = 5;
    for (int i = 0; i < runs; ++i) decode_ours(p, ours, words);
    const double ours_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / runs;
    const double jbgtopbm_ms = command_ms("jbgtopbm " + jbg + " " + back, runs);
    const double jbig2dec_ms = command_ms("jbig2dec -e -t pbm -o " + back + " " + jb2 + " >/dev/null 2>&1", runs);
    benchsupport::MemTiff m = benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4);
    const double g4 = double(benchsupport::tiff_raw_strip(m).size());
    state.counters["ours_B"] = double(ours.size());
    state.counters["jbg_q_B"] = q;
    state.counters["jbg_best_B"] = best;
    const double sym_bytes = double(sym.globals.size() + sym.page.size());
    state.counters["mode3_B"] = sym_bytes;
    state.counters["mode3_per_ours"] = sym_bytes / double(ours.size());
    state.counters["mode3_per_G4"] = sym_bytes / g4;
    // The mode's own block (template 2, AT (2, -1), no TPGDON), as the writer codes unasked.
    const double nominal = double(encode_ours(p, Choice{}).size());
    state.counters["mode_block_per_jbg_q"] = nominal / q;
    state.counters["per_jbg_q"] = double(ours.size()) / q;
    state.counters["per_jbg_best"] = double(ours.size()) / best;
    state.counters["ours_per_G4"] = double(ours.size()) / g4;
    state.counters["jbg_best_per_G4"] = best / g4;
    state.counters["dec_ms"] = ours_ms;
    state.counters["per_jbgtopbm"] = ours_ms / jbgtopbm_ms;
    state.counters["per_jbig2dec"] = ours_ms / jbig2dec_ms;
    state.SetLabel(p.name + " ours: " + choice.text() + "; best JBIG1: " + best_opts);
}

// The peers are programs timed inside each run, so the goals stand in its counters
// (per_jbg_q, per_jbg_best, per_jbgtopbm, per_jbig2dec) and its row has no peer.
void register_all() {
    for (std::size_t i = 0; i < pages().size(); ++i) {
        const std::string name = "generic_vs_jbig1/" + pages()[i].name;
        benchmark::RegisterBenchmark(name.c_str(), generic_vs_jbig1)
            ->Arg(int64_t(i))
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
        benchrows::add({benchrows::info(name + "/" + std::to_string(i), "")});
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    return benchrows::main(argc, argv);
}
