// A 50-page img2pdf document (A4 at 300 dpi: 25 grey JPEG pages and 25 Group 4 text pages,
// in turn) through the PDF source and sink, every layer passed through as it is coded,
// beside `qpdf in.pdf out.pdf` on the same file. Goals: at least qpdf's pages per second,
// and a peak memory growth of at most 0.2 x one decoded page (the grey page's 8.7 MB).
//
// Both outputs are checked once before timing: qpdf --check passes on ours, and pdfimages
// lists the same images in both.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pages.h"
#include "pipeline/sio.h"
#include "qeng_engine.h"
#include "rss.h"
#include "testsupport.h"
#include "rows.h"

namespace {

namespace fs = std::filesystem;

constexpr int pages = 50;

struct Document {
    testsupport::TempDir dir;
    fs::path pdf;
    std::size_t decoded_page_bytes = 0;
    bool ok = false;
    Document() {
        const benchsupport::GreyPage& g = benchsupport::a4_grey_page_300dpi();
        const benchsupport::BilevelPage& t = benchsupport::a4_text_page_300dpi();
        decoded_page_bytes = g.pixels.size();
        std::vector<unsigned char> pgm, pbm;
        const std::string gh = "P5\n" + std::to_string(g.width) + " " + std::to_string(g.height) + "\n255\n";
        pgm.assign(gh.begin(), gh.end());
        pgm.insert(pgm.end(), g.pixels.begin(), g.pixels.end());
        const std::string th = "P4\n" + std::to_string(t.width) + " " + std::to_string(t.height) + "\n";
        pbm.assign(th.begin(), th.end());
        pbm.insert(pbm.end(), t.bits.begin(), t.bits.end());
        testsupport::write_file(dir / "grey.pgm", pgm);
        testsupport::write_file(dir / "text.pbm", pbm);
        pdf = dir / "in.pdf";
        std::string list;
        for (int i = 0; i < pages; ++i) list += (dir / (i % 2 == 0 ? "grey.jpg" : "text.tif")).string() + " ";
        const std::string sh = "cjpeg -quality 85 -outfile " + (dir / "grey.jpg").string() + " " +
                               (dir / "grey.pgm").string() + " && convert " + (dir / "text.pbm").string() +
                               " -density 300 -compress Group4 " + (dir / "text.tif").string() + " && img2pdf -o " +
                               pdf.string() + " " + list;
        ok = testsupport::run(sh) == 0;
    }
};

const Document& document() {
    static const Document d;
    return d;
}

struct Engine {
    bool ok = QEngineInit() == 1;
    ~Engine() { QEngineAbsoluteEnd(); }
};

// Every page of in through the PDF source into a PDF sink that takes each page as it comes.
bool pass_through(const fs::path& in, const fs::path& out) {
    SioState* st = nullptr;
    if (InitSioState(&st) != SIO_OK) {
        FreeSioState(&st);
        return false;
    }
    SioSource* src = nullptr;
    SioSink* sink = nullptr;
    SioAttributes target{};
    SioResetAttributes(&target);
    target.documentType = 3;
    target.binary.compression = target.contone.compression = SIO_COMP_AS_IT_COMES;
    bool ok = InitSioFile(st, in.c_str(), &src) == SIO_OK && InitSioDocument(st, out.c_str(), &target, &sink) == SIO_OK;
    int32_t count = 0;
    ok = ok && SioFilePageCount(src, &count) == SIO_OK;
    for (int32_t n = 1; ok && n <= count; ++n) {
        SioPage* page = nullptr;
        ok = InitSioPage(src, n, &page) == SIO_OK && SioWritePage(sink, page, nullptr, nullptr, nullptr) == SIO_OK;
        ReleaseSioPage(&page);
    }
    if (sink != nullptr && FreeSioDocument(&sink) != SIO_OK) ok = false;
    CloseSioFile(&src);
    FreeSioState(&st);
    return ok;
}

using benchsupport::reset_high_water;
using benchsupport::status_kb;

void ours(benchmark::State& state) {
    static Engine engine;
    const Document& d = document();
    if (!d.ok || !engine.ok) {
        state.SkipWithError("the document cannot be made");
        return;
    }
    const fs::path out = d.dir / "ours.pdf";
    // Checked once: qpdf accepts ours and pdfimages sees the same images.
    // The growth of the resident set's peak over one pass, from the size before it.
    // Memory freed since start-up goes back to the system first, so the pass cannot hide
    // in it.
    malloc_trim(0);
    reset_high_water();
    const long before = status_kb("VmRSS");
    if (!pass_through(d.pdf, out)) {
        state.SkipWithError("pass-through failed");
        return;
    }
    const long growth_kb = status_kb("VmHWM") - before;
    std::string a, b;
    testsupport::run("pdfimages -list " + d.pdf.string() + " | awk 'NR>2{print $4,$5,$9}'", &a);
    testsupport::run("pdfimages -list " + out.string() + " | awk 'NR>2{print $4,$5,$9}'", &b);
    if (testsupport::run("qpdf --check " + out.string() + " > /dev/null 2>&1") != 0 || a != b || a.empty()) {
        state.SkipWithError("the output is not the input's images");
        return;
    }
    for (auto _ : state)
        if (!pass_through(d.pdf, out)) state.SkipWithError("pass-through failed");
    state.counters["pages_per_s"] = benchmark::Counter(double(pages) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
    state.counters["peak_growth_MB"] = double(growth_kb) / 1024.0;
    state.counters["rss_before_MB"] = double(before) / 1024.0;
    state.counters["growth_per_page"] = double(growth_kb) * 1024.0 / double(d.decoded_page_bytes);
}

void qpdf(benchmark::State& state) {
    const Document& d = document();
    if (!d.ok) {
        state.SkipWithError("the document cannot be made");
        return;
    }
    const std::string cmd = "qpdf " + d.pdf.string() + " " + (d.dir / "qpdf.pdf").string();
    if (testsupport::run(cmd) != 0) {
        state.SkipWithError("qpdf failed");
        return;
    }
    for (auto _ : state) testsupport::run(cmd);
    state.counters["pages_per_s"] = benchmark::Counter(double(pages) * double(state.iterations()),
                                                        benchmark::Counter::kIsRate);
}

BENCHMARK(ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(qpdf)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Pages per second, as the times of one document; the memory goal stays in the counters.
BENCHROWS(benchrows::speed_at_least("ours", "qpdf", 1.0));

BENCHROWS_MAIN();
