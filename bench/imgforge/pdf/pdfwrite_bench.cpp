// A 300 dpi A4 bilevel page written as a one-page Group 4 PDF by the library, beside the
// engine's G4 encode of the same page alone and img2pdf run on libtiff's G4 TIFF of it.
// Counters give the bytes of each result.
#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "g4_engine.h"
#include "pages.h"
#include "pdfpages.h"
#include "qeng_pdffile.h"
#include "rows.h"
#include "testsupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const benchsupport::BilevelPage& page() { return benchsupport::a4_text_page_300dpi(); }

std::size_t g4_encode() { return benchsupport::engine_g4_encode(page()).size(); }

std::size_t write_pdf(const std::string& file) {
    const auto& p = page();
    PDFDocument* d = PDFOpenFilename(file.c_str(), 'w');
    int32_t n = 0;
    PDFObject* img = benchsupport::add_bilevel_pdf_page(d, p, &n);
    PDFSetStreamFilter(d, img, PDF_FILTER_CCITT_FAX, "K", -1, "Columns", p.width, "Rows", p.height, nullptr);
    PDFCloseFile(d);
    return std::filesystem::file_size(file);
}

void BM_G4EncodeAlone(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) bytes = g4_encode();
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_G4EncodeAlone)->Unit(benchmark::kMillisecond);

void BM_G4PdfWrite(benchmark::State& state) {
    testsupport::TempDir dir;
    const std::string file = (dir / "page.pdf").string();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = write_pdf(file);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_G4PdfWrite)->Unit(benchmark::kMillisecond);

// img2pdf copies the TIFF's G4 strip; its time includes starting Python.
void BM_Img2pdfOfG4Tiff(benchmark::State& state) {
    testsupport::TempDir dir;
    const auto& p = page();
    const std::string tif = (dir / "page.tif").string(), pdf = (dir / "page.pdf").string();
    TIFF* t = TIFFOpen(tif.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, p.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, p.height);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 300.0);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 300.0);
    TIFFWriteEncodedStrip(t, 0, const_cast<std::uint8_t*>(p.bits.data()), tmsize_t(p.bits.size()));
    TIFFClose(t);
    for (auto _ : state)
        if (testsupport::run("img2pdf -o '" + pdf + "' '" + tif + "'") != 0) state.SkipWithError("img2pdf failed");
    state.counters["bytes"] = double(std::filesystem::file_size(pdf));
}
BENCHMARK(BM_Img2pdfOfG4Tiff)->Unit(benchmark::kMillisecond)->Iterations(3);

// No goal is set: the PDF prints beside the G4 encode alone and beside img2pdf.
BENCHROWS(benchrows::info("BM_G4PdfWrite", "BM_G4EncodeAlone"), benchrows::info("BM_G4PdfWrite", "BM_Img2pdfOfG4Tiff"));

}  // namespace

BENCHROWS_MAIN();
