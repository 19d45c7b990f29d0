// Reading one page of a long G4 file: page 250 of a 500-page img2pdf file of the A4 text
// page, opened, listed, its items extracted and its image decoded, beside
// `pdfimages -tiff -f 250 -l 250` timed once (goal: no slower than pdfimages). The file
// is made once in the temporary folder with netpbm's P4 form, ImageMagick and img2pdf.
//
// Writing: ten pages of the same page as Group 4 images through PDFImageCreate,
// PDFPageAddContents and PDFPageClose, beside the library's G4 encode of the ten images
// alone (goal: writing no more than 1.1 times the encode).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pages.h"
#include "qeng_memory.h"
#include "qeng_pdf.h"
#include "qeng_pdffile.h"
#include "rows.h"

namespace {

// The lambda runs at the first call only and its result stays for the whole process, so both
// reading benchmarks share one file. They call this before their loops, which keeps the making of
// it out of the timings.
const std::string& long_file() {
    static const std::string path = [] {
        const std::string dir = "/tmp/imgf_pdfpages_bench";
        std::system(("mkdir -p " + dir).c_str());
        const auto& page = benchsupport::a4_text_page_300dpi();
        {
            // The enclosing block ends the stream's life, so page.pbm is flushed and closed before
            // convert reads it.
            std::ofstream pbm(dir + "/page.pbm", std::ios::binary);
            pbm << "P4\n" << page.width << " " << page.height << "\n";
            // P4 wants rows packed to (width + 7) / 8 bytes with nothing between them, while the
            // page's rows lie bytes_per_row apart, so each row is written by itself. A width of
            // 2480 gives 310 bytes.
            for (int y = 0; y < page.height; ++y)
                pbm.write(reinterpret_cast<const char*>(page.bits.data() + std::size_t(y) * page.bytes_per_row),
                          (page.width + 7) / 8);
        }
        std::string cmd = "convert " + dir + "/page.pbm -compress Group4 " + dir + "/page.tif && img2pdf -o " +
                          dir + "/long.pdf";
        // The one TIFF is named 500 times, which gives 500 pages with the same image.
        for (int i = 0; i < 500; ++i) cmd += " " + dir + "/page.tif";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make the G4 file\n");
        return dir + "/long.pdf";
    }();
    return path;
}

// The user pointer is the int given to PDFRegisterCallback and must outlive the extraction; it is
// raised by one for each item handed in.
int count_image(PDFDocument*, void* user, PDFContentItem* item) {
    ++*static_cast<int*>(user);
    (void)item;
    return 1;
}

void BM_ReadPage250(benchmark::State& state) {
    const std::string& file = long_file();
    // The document is opened and closed in every pass, since pdfimages also has to open the file
    // and find the page in each run.
    for (auto _ : state) {
        PDFDocument* doc = PDFOpenFilename(file.c_str(), 'r');
        if (doc == nullptr) {
            state.SkipWithError("open failed");
            return;
        }
        int32_t count = 0;
        PDFObject** pages = PDFGetPageList(doc, &count);
        int images = 0;
        PDFRegisterCallback(doc, 1, count_image, &images);
        // The list counts from zero, so index 249 is page 250.
        PDFExtractPageItems(doc, nullptr, pages[249]);
        PDFObject* xobjects = PDFGetDictEntry(doc, PDFGetDictEntry(doc, pages[249], "Resources"), "XObject");
        QEngSB* data = PDFGetStreamData(doc, PDFGetFirstDictEntry(doc, xobjects, nullptr));
        benchmark::DoNotOptimize(data);
        // The page list is the caller's to release, with the engine's own free.
        qeng_internal_free(pages);
        PDFCloseFile(doc);
    }
}
BENCHMARK(BM_ReadPage250)->Unit(benchmark::kMillisecond);

void BM_PdfimagesPage250(benchmark::State& state) {
    const std::string& file = long_file();
    for (auto _ : state) {
        // The time covers starting the shell and the tool as well as writing the TIFF.
        const int rc = std::system(("pdfimages -tiff -f 250 -l 250 " + file + " /tmp/imgf_pdfpages_bench/out").c_str());
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_PdfimagesPage250)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int written_pages = 10;

// Appends the page's rows uncoded, without their padding, then names the filter. K -1 selects pure
// two-dimensional Group 4 coding, and a decoder needs Columns to split the bits into rows. Both
// writing benchmarks fill their images here, so they code the same data.
void append_page_image(PDFDocument* doc, PDFObject* stream) {
    const auto& page = benchsupport::a4_text_page_300dpi();
    const std::size_t row = std::size_t(page.width + 7) / 8;
    for (int y = 0; y < page.height; ++y)
        PDFAppendImageData(doc, stream, page.bits.data() + std::size_t(y) * page.bytes_per_row, intptr_t(row));
    PDFSetStreamFilter(doc, stream, PDF_FILTER_CCITT_FAX, "K", -1, "Columns", page.width, "Rows", page.height,
                       nullptr);
}

void BM_G4EncodeTenImages(benchmark::State& state) {
    const auto& page = benchsupport::a4_text_page_300dpi();
    intptr_t bytes = 0;
    for (auto _ : state) {
        PDFDocument* doc = PDFCreateHandle();
        doc->mode = 1;
        // Reset in each pass, so the counter gives the size of ten images however many passes run.
        bytes = 0;
        for (int i = 0; i < written_pages; ++i) {
            PDFObject* image = PDFCreateImage(doc);
            PDFSetImageHeightWidth(doc, image, page.width, page.height);
            PDFSetImageBitDepth(doc, image, 1);
            PDFSetImageColorSpace(doc, 0, image, PDF_CS_DEVICE_GRAY);
            append_page_image(doc, image);
            if (!PDFEncodeStream(doc, image)) state.SkipWithError("encode failed");
            // Read after the encode, so that coded bytes are counted and not the appended rows.
            bytes += QEngSBBytesAvailable(image->u.stream.data);
        }
        PDFFreeHandle(doc);
    }
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_G4EncodeTenImages)->Unit(benchmark::kMillisecond);

void BM_G4WriteTenPages(benchmark::State& state) {
    const auto& page = benchsupport::a4_text_page_300dpi();
    const std::string file = "/tmp/imgf_pdfpages_bench_write.pdf";
    // Pixels at 300 dpi become points of 1/72 inch: 2480 pixels give 595.2. The media box takes
    // the whole part, 595, while the image matrix keeps the fraction.
    const double w = page.width * 72.0 / 300, h = page.height * 72.0 / 300;
    for (auto _ : state) {
        PDFDocument* doc = PDFOpenFilename(file.c_str(), 'w');
        for (int i = 0; i < written_pages; ++i) {
            const int32_t n = PDFAddPage(doc);
            PDFPageAddMediaBox(doc, n, 0, 0, int32_t(w), int32_t(h));
            PDFImage* item = PDFImageCreate(doc, n, "Im0", page.width, page.height, 1);
            PDFImageSetColorSpace(doc, item, PDF_CS_DEVICE_GRAY);
            append_page_image(doc, PDFImageGetStream(doc, item));
            // PDF draws an image in a unit square, so this matrix stretches it to w by h points
            // with its corner at the origin.
            PDFPageAddContents(doc, n, item, "cm", w, 0.0, 0.0, h, 0.0, 0.0, nullptr);
            if (!PDFPageClose(doc, n)) state.SkipWithError("page close failed");
        }
        if (!PDFCloseFile(doc)) state.SkipWithError("close failed");
    }
    // Each pass writes the same path anew, so this is the size of the last pass's file, taken
    // before it is removed. If it can't be opened, the counter is left out.
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
        state.counters["bytes"] = double(std::ftell(f));
        std::fclose(f);
    }
    std::remove(file.c_str());
}
BENCHMARK(BM_G4WriteTenPages)->Unit(benchmark::kMillisecond);

// Reading no slower than pdfimages; writing no more than 1.1 times the encode alone.
BENCHROWS(benchrows::at_most("BM_ReadPage250", "BM_PdfimagesPage250", 1.0),
          benchrows::at_most("BM_G4WriteTenPages", "BM_G4EncodeTenImages", 1.1));

}  // namespace

BENCHROWS_MAIN();
