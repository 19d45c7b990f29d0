// Fuzzes the PDF reader: the input is a file, opened for reading; every object of the
// table is loaded and every stream decoded (images declaring more than 16 million pixels
// are left undecoded, so memory stays capped). A damaged file must fail, never crash or
// leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qeng_pdffile.h"

#include "fuzz_reach.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FILE* f = std::tmpfile();
    if (f == nullptr) return 0;
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fflush(f);
    std::rewind(f);
    PDFDocument* doc = PDFOpenFilePtr(f, 'r');
    if (doc != nullptr) {
        fuzzreach::mark();
        PDFGetDictEntry(doc, doc->catalog, "Pages");
        for (int32_t n = 1; n < doc->table->count && n < 100000; ++n) {
            PDFObject** h = PDFFindIndirectObject(doc, n, 0);
            PDFObject* o = h != nullptr ? PDFLoadObject(doc, *h) : nullptr;
            if (o == nullptr || o->type != PDF_OBJ_STREAM) continue;
            const int64_t pixels = int64_t(PDFGetImageWidth(doc, o)) * PDFGetImageHeight(doc, o);
            if (pixels > (int64_t(1) << 24)) continue;
            PDFGetStreamData(doc, o);
        }
        PDFCloseFile(doc);
    }
    std::fclose(f);
    return 0;
}
