// Bilevel pages as JBIG2 PDFs (one section, PDFJbig2TokenizeStream and the final write)
// beside Group 4 PDFs of the same pages: the library's CCITT filter, and img2pdf of
// libtiff's G4 TIFFs; and libtiff's G4 encode alone, the time budget's unit. Two sets: the
// corpus scans and generated A4 text pages (the tests' glyph generator, as a 300 dpi
// scanner sees DejaVu text). Counters per page: bytes and seconds; the Summary benchmark adds
// the ratios the goals name (JBIG2 / our G4, JBIG2 / img2pdf, JBIG2 time / libtiff G4).
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "memtiff.h"
#include "pages.h"
#include "pdfpages.h"
#include "qeng_pdffile.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using benchsupport::BilevelPage;
using Clock = std::chrono::steady_clock;

const std::vector<BilevelPage>& pages_of(int set) {
    return set == 0 ? benchsupport::sample_scan_pages() : benchsupport::glyph_a4_pages();
}

// One page per image, 300 dpi; jbig2 true codes the images in one section, else each
// image gets the library's Group 4 filter. Returns the file's bytes (0 on failure).
std::uintmax_t write_pdf(const std::vector<BilevelPage>& pages, const std::string& file, bool jbig2) {
    PDFDocument* d = PDFOpenFilename(file.c_str(), 'w');
    if (d == nullptr) return 0;
    bool ok = true;
    for (const BilevelPage& p : pages) {
        int32_t n = 0;
        PDFObject* img = benchsupport::add_bilevel_pdf_page(d, p, &n);
        if (jbig2)
            ok = ok && PDFJbig2TokenizeStream(d, img) == 1;
        else
            PDFSetStreamFilter(d, img, PDF_FILTER_CCITT_FAX, "K", -1, "Columns", p.width, "Rows", p.height, nullptr);
        ok = ok && PDFPageClose(d, n) == 1;
    }
    ok = PDFCloseFile(d) == 1 && ok;
    return ok ? std::filesystem::file_size(file) : 0;
}

// libtiff's G4 TIFF of each page, written to dir; the files in page order.
std::vector<std::string> g4_tiffs(const std::vector<BilevelPage>& pages, const testsupport::TempDir& dir) {
    std::vector<std::string> files;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const benchsupport::MemTiff t = benchsupport::tiff_encode_bilevel(pages[i], COMPRESSION_CCITTFAX4);
        files.push_back((dir / ("p" + std::to_string(i) + ".tif")).string());
        std::ofstream(files.back(), std::ios::binary).write(reinterpret_cast<const char*>(t.data.data()),
                                                              std::streamsize(t.data.size()));
    }
    return files;
}

std::uintmax_t img2pdf(const std::vector<std::string>& tiffs, const std::string& pdf) {
    std::string cmd = "img2pdf -o '" + pdf + "'";
    for (const std::string& t : tiffs) cmd += " '" + t + "'";
    return testsupport::run(cmd) == 0 ? std::filesystem::file_size(pdf) : 0;
}

double libtiff_g4_ms(const std::vector<BilevelPage>& pages) {
    const auto t0 = Clock::now();
    for (const BilevelPage& p : pages) benchmark::DoNotOptimize(benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4));
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool usable(benchmark::State& state, const std::vector<BilevelPage>& pages) {
    if (pages.empty()) state.SkipWithError("no pages (corpus absent)");
    return !pages.empty();
}

void per_page(benchmark::State& state, std::uintmax_t bytes, std::size_t pages) {
    state.counters["pages"] = double(pages);
    state.counters["bytes_per_page"] = double(bytes) / double(pages);
    // Pages a second, inverted: seconds a page.
    state.counters["s_per_page"] =
        benchmark::Counter(double(pages), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Jbig2Pdf(benchmark::State& state, int set) {
    const auto& pages = pages_of(set);
    if (!usable(state, pages)) return;
    testsupport::TempDir dir;
    std::uintmax_t bytes = 0;
    for (auto _ : state) bytes = write_pdf(pages, (dir / "j.pdf").string(), true);
    if (bytes == 0) state.SkipWithError("JBIG2 PDF failed");
    per_page(state, bytes, pages.size());
}
BENCHMARK_CAPTURE(BM_Jbig2Pdf, corpus, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Jbig2Pdf, generated, 1)->Unit(benchmark::kMillisecond);

void BM_G4PdfOurs(benchmark::State& state, int set) {
    const auto& pages = pages_of(set);
    if (!usable(state, pages)) return;
    testsupport::TempDir dir;
    std::uintmax_t bytes = 0;
    for (auto _ : state) bytes = write_pdf(pages, (dir / "g.pdf").string(), false);
    per_page(state, bytes, pages.size());
}
BENCHMARK_CAPTURE(BM_G4PdfOurs, corpus, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_G4PdfOurs, generated, 1)->Unit(benchmark::kMillisecond);

// Its time includes starting Python.
void BM_G4PdfImg2pdf(benchmark::State& state, int set) {
    const auto& pages = pages_of(set);
    if (!usable(state, pages)) return;
    testsupport::TempDir dir;
    const std::vector<std::string> tiffs = g4_tiffs(pages, dir);
    std::uintmax_t bytes = 0;
    for (auto _ : state) bytes = img2pdf(tiffs, (dir / "i.pdf").string());
    if (bytes == 0) state.SkipWithError("img2pdf failed");
    per_page(state, bytes, pages.size());
}
BENCHMARK_CAPTURE(BM_G4PdfImg2pdf, corpus, 0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(BM_G4PdfImg2pdf, generated, 1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_LibtiffG4Encode(benchmark::State& state, int set) {
    const auto& pages = pages_of(set);
    if (!usable(state, pages)) return;
    for (auto _ : state)
        for (const BilevelPage& p : pages) benchmark::DoNotOptimize(benchsupport::tiff_encode_bilevel(p, COMPRESSION_CCITTFAX4));
    state.counters["s_per_page"] =
        benchmark::Counter(double(pages.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK_CAPTURE(BM_LibtiffG4Encode, corpus, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LibtiffG4Encode, generated, 1)->Unit(benchmark::kMillisecond);

// One pass of each on the set: the goals' ratios (bytes: JBIG2 over our G4 PDF and over
// img2pdf's; time per page: JBIG2 PDF over libtiff's G4 encode).
void BM_Summary(benchmark::State& state, int set) {
    const auto& pages = pages_of(set);
    if (!usable(state, pages)) return;
    testsupport::TempDir dir;
    const std::vector<std::string> tiffs = g4_tiffs(pages, dir);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const double jbig2 = double(write_pdf(pages, (dir / "j.pdf").string(), true));
        const double jbig2_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        const double g4 = double(write_pdf(pages, (dir / "g.pdf").string(), false));
        const double other = double(img2pdf(tiffs, (dir / "i.pdf").string()));
        const double tiff_ms = libtiff_g4_ms(pages);
        if (jbig2 == 0 || g4 == 0 || other == 0) {
            state.SkipWithError("a writer failed");
            return;
        }
        state.counters["jbig2_over_g4"] = jbig2 / g4;
        state.counters["jbig2_over_img2pdf"] = jbig2 / other;
        state.counters["time_over_libtiff_g4"] = jbig2_ms / tiff_ms;
        state.counters["jbig2_ms_per_page"] = jbig2_ms / double(pages.size());
        state.counters["libtiff_g4_ms_per_page"] = tiff_ms / double(pages.size());
    }
}
BENCHMARK_CAPTURE(BM_Summary, corpus, 0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_Summary, generated, 1)->Unit(benchmark::kMillisecond)->Iterations(1);

// The goals' ratios are named (JBIG2 bytes over our G4 PDF's and img2pdf's, JBIG2 time over
// libtiff's G4 encode) but not their figures: the rows print the times beside each other,
// and the summaries' counters the ratios.
BENCHROWS(benchrows::info("BM_Jbig2Pdf/corpus", "BM_LibtiffG4Encode/corpus"),
          benchrows::info("BM_Jbig2Pdf/generated", "BM_LibtiffG4Encode/generated"),
          benchrows::info("BM_Jbig2Pdf/corpus", "BM_G4PdfOurs/corpus"),
          benchrows::info("BM_Jbig2Pdf/generated", "BM_G4PdfOurs/generated"),
          benchrows::info("BM_G4PdfOurs/corpus", "BM_G4PdfImg2pdf/corpus"),
          benchrows::info("BM_G4PdfOurs/generated", "BM_G4PdfImg2pdf/generated"),
          benchrows::info("BM_Summary/corpus", ""), benchrows::info("BM_Summary/generated", ""));

}  // namespace

BENCHROWS_MAIN();
