// Private helpers of the page layer (colour spaces, image items, content parsing).
#pragma once

#include <string>

#include "qeng_pdf.h"

namespace imgforge::pdf {

// The decoded bytes of a stream: its data buffer as it lies when the stream carries no
// /Filter (or is marked decoded); false otherwise.
bool stream_bytes(PDFDocument* doc, PDFObject* stream, std::string& out);

// Records a content-parsing error (module "pdf_content"); returns 0.
int content_error(PDFDocument* doc, int code, const char* text, int line);
#define PDF_CONTENT_ERROR(doc, code, text) \
    ::imgforge::pdf::content_error((doc), (code), (text), __LINE__)

// The page dictionary numbered number (PDFFindPage); open_page gives null also once the
// page has been written, when changes could no longer reach the file.
PDFObject* find_page(PDFDocument* doc, int32_t number);
PDFObject* open_page(PDFDocument* doc, int32_t number);

}  // namespace imgforge::pdf
