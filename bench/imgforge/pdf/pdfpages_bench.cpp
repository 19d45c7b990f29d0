// Reading one page of a long G4 file: page 250 of a 500-page img2pdf file of the A4 text
// page, opened, listed, its items extracted and its image decoded, beside
// `pdfimages -tiff -f 250 -l 250` timed once (goal: no slower than pdfimages). The file
// is made once in the temporary folder with netpbm's P4 form, ImageMagick and img2pdf.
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

namespace {

const std::string& long_file() {
    static const std::string path = [] {
        const std::string dir = "/tmp/imgf_pdfpages_bench";
        std::system(("mkdir -p " + dir).c_str());
        const auto& page = benchsupport::a4_text_page_300dpi();
        {
            std::ofstream pbm(dir + "/page.pbm", std::ios::binary);
            pbm << "P4\n" << page.width << " " << page.height << "\n";
            for (int y = 0; y < page.height; ++y)
                pbm.write(reinterpret_cast<const char*>(page.bits.data() + std::size_t(y) * page.bytes_per_row),
                          (page.width + 7) / 8);
        }
        std::string cmd = "convert " + dir + "/page.pbm -compress Group4 " + dir + "/page.tif && img2pdf -o " +
                          dir + "/long.pdf";
        for (int i = 0; i < 500; ++i) cmd += " " + dir + "/page.tif";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not make the G4 file\n");
        return dir + "/long.pdf";
    }();
    return path;
}

int count_image(PDFDocument*, void* user, PDFContentItem* item) {
    ++*static_cast<int*>(user);
    (void)item;
    return 1;
}

void BM_ReadPage250(benchmark::State& state) {
    const std::string& file = long_file();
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
        PDFExtractPageItems(doc, nullptr, pages[249]);
        PDFObject* xobjects = PDFGetDictEntry(doc, PDFGetDictEntry(doc, pages[249], "Resources"), "XObject");
        QEngSB* data = PDFGetStreamData(doc, PDFGetFirstDictEntry(doc, xobjects, nullptr));
        benchmark::DoNotOptimize(data);
        qeng_internal_free(pages);
        PDFCloseFile(doc);
    }
}
BENCHMARK(BM_ReadPage250)->Unit(benchmark::kMillisecond);

void BM_PdfimagesPage250(benchmark::State& state) {
    const std::string& file = long_file();
    for (auto _ : state) {
        const int rc = std::system(("pdfimages -tiff -f 250 -l 250 " + file + " /tmp/imgf_pdfpages_bench/out").c_str());
        benchmark::DoNotOptimize(rc);
    }
}
BENCHMARK(BM_PdfimagesPage250)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
