// A bilevel page as a PDF page for benchmarks: its rows as a 1-bit DeviceGray image XObject
// at 300 dpi, drawn over the whole page.
#pragma once

#include "pages.h"
#include "qeng_pdffile.h"

namespace benchsupport {

// Adds the page with its image; the image stream, already indirect and holding the raw
// rows, is returned so that the caller can set its filter. *page_number receives the page.
PDFObject* add_bilevel_pdf_page(PDFDocument* d, const BilevelPage& p, int32_t* page_number);

}  // namespace benchsupport
