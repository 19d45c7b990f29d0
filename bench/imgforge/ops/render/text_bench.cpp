// text and label, beside their peers:
//   text, run by name over a 1,000-character string of DejaVu Sans at 12, 24 and 72 ppem
//   (72 dpi, plain: one measuring pass and the drawing), per glyph   goal <= 1.2 x the sum
//   of ftbench's times for the calls the operation makes per glyph on the same font:
//   Load, Get_Glyph and Get_CBox to measure (a, d, k), Load and Render to draw (a, c)
//   label, through qerun's TIFF chain over a 600 dpi A4 RGB page      goal <= 1.0 x
//   ImageMagick's `convert page.tif -font DejaVu-Sans -pointsize 24 -annotate +100+100 ...`
// ftbench's figures come from one run of it per size (-b adkc -t 1), read from its output,
// as the peer benchmark ftbench_calls of that size. The two TIFF chains are each checked
// once to write a page of the input's size (ImageMagick's with an alpha part more) that
// differs from it. One run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine_session.h"
#include "qeng_argv.h"
#include "qeng_engine.h"
#include "qeng_hdrmgr.h"
#include "qeng_library.h"
#include "qeng_state.h"
#include "rows.h"
#include "testsupport.h"

namespace {

const std::string font = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string folder = "/tmp/imgf_text_bench";
constexpr int glyphs = 1000;

std::string thousand_characters() {
    const std::string pangram = "The quick brown fox jumps over the lazy dog. ";
    std::string s;
    while (s.size() < std::size_t(glyphs)) s += pangram;
    return s.substr(0, std::size_t(glyphs));
}

// ftbench's microseconds per operation, by test name ("Load", "Render", ...), at ppem.
std::map<std::string, double> ftbench(int ppem) {
    std::string out;
    testsupport::run("ftbench -s " + std::to_string(ppem) + " -b adkc -t 1 " + font + " 2>&1", &out);
    std::map<std::string, double> us;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string name, unit;
        double v = 0;
        if (words >> name >> v >> unit && unit == "us/op") us[name] = v;
    }
    return us;
}

// One whole run of the text operation: init, every band, end. False when it fails.
bool run_text(const std::string& text, double points) {
    static int res = 72;
    std::vector<QEngWord> words = {QEngWord("string:s"), QEngWord(text.c_str()), 0, QEngWord("resolution:i"), QEngWord(&res), 0,
                                   QEngWord("fontsize:f"), QEngWord(&points), 0, QEngWord("font:s"), QEngWord(font.c_str()), 0,
                                   QENG_ARGV_END};
    QEngState* st = nullptr;
    bool ok = QEngCallInitByName("text", words.data(), &st) == 1;
    if (ok) {
        const std::uint32_t lines = st->outHeaders[0]->dims[1];
        for (std::uint32_t got = 0; ok && got < lines;) {
            ok = QEngCallProcess(st) == 1 && st->outChunks[0]->lines > 0;
            if (ok) got += std::uint32_t(st->outChunks[0]->lines);
            benchmark::DoNotOptimize(st->outChunks[0]->data);
        }
    }
    if (st != nullptr) QEngCallEnd(st);
    return ok;
}

void text(benchmark::State& state, int ppem) {
    benchsupport::EngineSession engine;
    const std::string s = thousand_characters();
    if (!run_text(s, ppem)) {
        state.SkipWithError("the operation failed");
        return;
    }
    for (auto _ : state)
        if (!run_text(s, ppem)) state.SkipWithError("the operation failed");
    state.SetItemsProcessed(std::int64_t(state.iterations()) * glyphs);
    state.counters["us_per_glyph"] =
        benchmark::Counter(double(state.iterations()) * glyphs, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel("DejaVu Sans " + std::to_string(ppem) + " ppem");
}

// The peer of text at ppem: the time ftbench gives for the calls the operation makes per
// glyph, over the string's glyphs (manual time: ftbench runs in its own process).
void ftbench_calls(benchmark::State& state, int ppem) {
    const std::map<std::string, double> peer = ftbench(ppem);
    const char* needed[] = {"Load", "Render", "Get_Glyph", "Get_CBox"};
    for (const char* n : needed)
        if (peer.count(n) == 0) {
            state.SkipWithError("ftbench gave no figures (freetype2-demos missing?)");
            return;
        }
    const double per_glyph_us = 2 * peer.at("Load") + peer.at("Get_Glyph") + peer.at("Get_CBox") + peer.at("Render");
    for (auto _ : state) state.SetIterationTime(per_glyph_us * glyphs / 1e6);
    state.counters["us_per_glyph"] = per_glyph_us;
}

// A 600 dpi A4 RGB page of four-corner ramps, made by the engine's own pattern.
bool write_page(const std::string& path) {
    return std::system((std::string(QERUN_PATH) +
                        " pattern -wedge 0 0 0 255 255 255 0 128 255 255 64 0 -space rgbLinear -dimensions 4960 7016 :"
                        " writetif -rawcolor -filename " + path + " > /dev/null 2>&1")
                           .c_str()) == 0;
}

struct Chain {
    std::string ours, theirs;
};

const Chain& chain() {
    static const Chain c = [] {
        Chain k;
        if (std::system(("mkdir -p " + folder).c_str()) != 0 || !write_page(folder + "/page.tif")) return k;
        const std::string words = "Scanned on 17 December 2026";
        k.ours = std::string(QERUN_PATH) + " readtif -filename " + folder + "/page.tif : label -string '" + words +
                 "' -font " + font + " -resolution 72 -fontsize 24 -position 100 100 : writetif -rawcolor -filename " +
                 folder + "/ours.tif > /dev/null 2>&1";
        k.theirs = "/usr/bin/convert " + folder + "/page.tif -font " + font + " -pointsize 24 -annotate +100+100 '" +
                   words + "' " + folder + "/theirs.tif > /dev/null 2>&1";
        return k;
    }();
    return c;
}

void label_chain(benchmark::State& state, bool ours) {
    const Chain& c = chain();
    if (c.ours.empty()) {
        state.SkipWithError("the page cannot be written");
        return;
    }
    const std::string& command = ours ? c.ours : c.theirs;
    const std::string out = folder + (ours ? "/ours.tif" : "/theirs.tif");
    if (std::system(command.c_str()) != 0 ||
        testsupport::run(testsupport::python() + " -c \"import sys, tifffile; a = tifffile.imread('" + folder +
                         "/page.tif'); b = tifffile.imread('" + out +
                         "'); b = b[..., :a.shape[2]]; sys.exit(0 if a.shape == b.shape and (a != b).any() else 1)\"") != 0) {
        state.SkipWithError("the chain failed or wrote no text");
        return;
    }
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) state.SkipWithError("the chain failed");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * 4960 * 7016 * 3);
}

BENCHMARK_CAPTURE(text, ppem_12, 12)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text, ppem_24, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(text, ppem_72, 72)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ftbench_calls, ppem_12, 12)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(ftbench_calls, ppem_24, 24)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(ftbench_calls, ppem_72, 72)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK_CAPTURE(label_chain, qerun_label, true)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(label_chain, imagemagick_annotate, false)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHROWS(benchrows::at_most("text/ppem_12", "ftbench_calls/ppem_12", 1.2),
          benchrows::at_most("text/ppem_24", "ftbench_calls/ppem_24", 1.2),
          benchrows::at_most("text/ppem_72", "ftbench_calls/ppem_72", 1.2),
          benchrows::at_most("label_chain/qerun_label", "label_chain/imagemagick_annotate", 1.0));

}  // namespace

BENCHROWS_MAIN();
