// Writes seeds of the PDF reader fuzz target made by the library's own JBIG2 sections:
// small text-like pages coded with PDFJbig2TokenizeStream, two sections in one file (two
// /JBIG2Globals streams) and a one-page file. Built on request and run by hand:
//   cmake --build build --target make_jbig2pdf_seeds
//   build/bin/make_jbig2pdf_seeds tests/fuzz/seeds/pdfread
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "qeng_pdffile.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows of w x h with a few repeated glyph-like boxes (1 black).
Bytes page(int w, int h, unsigned seed) {
    const int stride = (w + 7) / 8;
    Bytes rows(std::size_t(stride) * std::size_t(h), 0);
    std::mt19937 rng(seed);
    auto set = [&](int x, int y) { rows[std::size_t(y) * std::size_t(stride) + std::size_t(x / 8)] |= std::uint8_t(0x80 >> (x % 8)); };
    for (int line = 0; line * 16 + 12 < h; ++line)
        for (int x = 2; x + 8 < w; x += 10) {
            const int shape = int(rng() % 3);
            for (int y = 0; y < 9; ++y)
                for (int dx = 0; dx < 6; ++dx)
                    if (dx == 0 || y == 0 || y == 8 || (shape == 1 && dx == 5) || (shape == 2 && y == 4))
                        set(x + dx, line * 16 + 2 + y);
        }
    return rows;
}

bool add_page(PDFDocument* d, int w, int h, unsigned seed) {
    const int32_t n = PDFAddPage(d);
    PDFObject* pg = *PDFFindIndirectObject(d, n, 0);
    PDFAddDictEntry(d, pg, "MediaBox", PDFCreateRectangle(d, 0, 0, w, h));
    PDFObject* img = PDFCreateStream(d);
    PDFObject* dict = img->u.stream.dict;
    PDFAddDictEntry(d, dict, "Type", PDFCreateName(d, "XObject"));
    PDFAddDictEntry(d, dict, "Subtype", PDFCreateName(d, "Image"));
    PDFAddDictEntry(d, dict, "Width", PDFCreateInteger(d, w));
    PDFAddDictEntry(d, dict, "Height", PDFCreateInteger(d, h));
    PDFAddDictEntry(d, dict, "ColorSpace", PDFCreateName(d, "DeviceGray"));
    PDFAddDictEntry(d, dict, "BitsPerComponent", PDFCreateInteger(d, 1));
    const Bytes rows = page(w, h, seed);
    PDFAppendStream(d, img, rows.data(), intptr_t(rows.size()));
    PDFMakeObjectIndirect(d, img);
    if (PDFJbig2TokenizeStream(d, img) != 1) return false;
    PDFObject* xobj = PDFCreateDict(d);
    PDFAddDictEntry(d, xobj, "I", img);
    PDFAddDictEntry(d, PDFGetDictEntry(d, pg, "Resources"), "XObject", xobj);
    const std::string text = "q " + std::to_string(w) + " 0 0 " + std::to_string(h) + " 0 0 cm /I Do Q\n";
    PDFObject* content = PDFCreateStream(d);
    PDFAppendStream(d, content, text.data(), intptr_t(text.size()));
    PDFMakeObjectIndirect(d, content);
    PDFAddDictEntry(d, pg, "Contents", content);
    return PDFPageClose(d, n) == 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_jbig2pdf_seeds folder\n");
        return 2;
    }
    const std::string folder = argv[1];
    // Two sections of two and one pages.
    PDFDocument* d = PDFOpenFilename((folder + "/jbig2-ours-sections.pdf").c_str(), 'w');
    bool ok = d != nullptr && add_page(d, 72, 40, 1) && add_page(d, 64, 40, 2) && PDFJbig2EndSection(d) == 1 &&
              add_page(d, 56, 34, 3);
    ok = d != nullptr && PDFCloseFile(d) == 1 && ok;
    d = PDFOpenFilename((folder + "/jbig2-ours-page.pdf").c_str(), 'w');
    ok = d != nullptr && add_page(d, 48, 30, 4) && PDFCloseFile(d) == 1 && ok;
    if (!ok) std::fprintf(stderr, "make_jbig2pdf_seeds: writing failed\n");
    return ok ? 0 : 1;
}
