// pipefront's throughput and memory: a 50-page G4 TIFF of corpus scans (feyn, pageseg1,
// scots-frag and witten in turn) converted by convertDocument to PDF beside tools/scan2pdf
// and img2pdf (which copies the G4 bytes undecoded), and to TIFF beside tiffcp, in pages
// per second, with the growth of the resident set's peak over the idle process during one
// conversion (and what is left grown at its end). Goals: to PDF at least 0.8 x scan2pdf's
// and 0.5 x img2pdf's pages per second; to TIFF at least tiffcp's; peak growth at most
// 0.25 x one decoded page to TIFF and 3 x one decoded page to PDF; flat over the pages.
//
// Each output is checked once before timing: qpdf --check and 50 pages for the PDF,
// tiffinfo and 50 directories for the TIFF.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "pipefront.h"
#include "rss.h"
#include "testsupport.h"
#include "rows.h"

namespace {

namespace fs = std::filesystem;

constexpr int pages = 50;

struct Document {
    testsupport::TempDir dir;
    fs::path tiff;
    double decoded_page_bytes = 2528.0 * 3300.0 / 8.0;  // feyn, the first page
    bool ok = false;
    Document() {
        const fs::path corpus = testsupport::corpus_dir();
        if (corpus.empty()) return;
        const char* names[] = {"feyn.tif", "pageseg1.tif", "scots-frag.tif", "witten.tif"};
        std::string list;
        for (int i = 0; i < pages; ++i) list += " " + (corpus / names[i % 4]).string();
        tiff = dir.path() / "scans.tif";
        ok = testsupport::run("tiffcp" + list + " " + tiff.string()) == 0;
    }
};

const Document& document() {
    static const Document d;
    return d;
}

using benchsupport::reset_high_water;
using benchsupport::status_kb;

// The handle a host keeps while it works: the pipeline and the engine stay up.
PfntProcess* handle() {
    static PfntProcess* p = initPfntProcess(nullptr);
    return p;
}

// One whole conversion: the document opened, converted and closed.
bool convert(const fs::path& in, const fs::path& out, int32_t kind) {
    PfntProcess* p = handle();
    if (p == nullptr) return false;
    const bool ok = initDocument(p, 1, in.c_str()) == 0 && convertDocument(p, 1, out.c_str(), &kind) == 0;
    closeDocument(p, 1);
    return ok;
}

bool checked(const fs::path& out, int32_t kind) {
    std::string text;
    if (kind == 1)
        return testsupport::run("qpdf --check " + out.string() + " > /dev/null 2>&1") == 0 &&
               testsupport::run("pdfinfo " + out.string() + " | grep -c '^Pages: *50$'", &text) == 0;
    return testsupport::run("tiffinfo " + out.string() + " 2>/dev/null | grep -c '^TIFF Directory'", &text) == 0 &&
           std::atoi(text.c_str()) == pages;
}

void ours(benchmark::State& state, int32_t kind) {
    const Document& d = document();
    if (!d.ok) {
        state.SkipWithError("the corpus is absent");
        return;
    }
    const fs::path out = d.dir.path() / (kind == 1 ? "ours.pdf" : "ours.tif");
    // A first run outside the measure: the pipeline is up and the engine warm, as in a host.
    if (!convert(d.tiff, out, kind) || !checked(out, kind)) {
        state.SkipWithError("the conversion failed or its output is not valid");
        return;
    }
    malloc_trim(0);
    reset_high_water();
    const long before = status_kb("VmRSS");
    convert(d.tiff, out, kind);
    const long peak_kb = status_kb("VmHWM") - before;
    malloc_trim(0);
    const long left_kb = status_kb("VmRSS") - before;
    for (auto _ : state) convert(d.tiff, out, kind);
    state.counters["pages_per_s"] =
        benchmark::Counter(double(pages) * double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_growth_MB"] = double(peak_kb) / 1024.0;
    state.counters["growth_per_page"] = double(peak_kb) * 1024.0 / d.decoded_page_bytes;
    state.counters["left_grown_MB"] = double(left_kb) / 1024.0;
}

void command(benchmark::State& state, const std::string& line) {
    if (!document().ok) {
        state.SkipWithError("the corpus is absent");
        return;
    }
    if (testsupport::run(line + " > /dev/null 2>&1") != 0) {
        state.SkipWithError(("refused: " + line).c_str());
        return;
    }
    for (auto _ : state) testsupport::run(line + " > /dev/null 2>&1");
    state.counters["pages_per_s"] =
        benchmark::Counter(double(pages) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void ours_pdf(benchmark::State& state) { ours(state, 1); }
void ours_tiff(benchmark::State& state) { ours(state, 2); }
void scan2pdf(benchmark::State& state) {
    command(state, std::string(SCAN2PDF_PATH) + " -q " + document().tiff.string() + " " +
                       (document().dir.path() / "scan2pdf.pdf").string());
}
void img2pdf(benchmark::State& state) {
    command(state, "img2pdf -o " + (document().dir.path() / "img2pdf.pdf").string() + " " + document().tiff.string());
}
void tiffcp(benchmark::State& state) {
    command(state, "tiffcp " + document().tiff.string() + " " + (document().dir.path() / "tiffcp.tif").string());
}

BENCHMARK(ours_pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(scan2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(img2pdf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ours_tiff)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(tiffcp)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pages per second, as the times of one document; the memory goals stay in the counters.
BENCHROWS(benchrows::speed_at_least("ours_pdf", "scan2pdf", 0.8), benchrows::speed_at_least("ours_pdf", "img2pdf", 0.5),
          benchrows::speed_at_least("ours_tiff", "tiffcp", 1.0));

}  // namespace

BENCHROWS_MAIN();
