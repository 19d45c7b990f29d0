// Private helpers of the PDF file families (filters, writer, reader, appender): the error
// record for their own messages and the set-ups the open functions run.
#pragma once

#include <cstdint>
#include <memory>

#include "qeng_pdf.h"

namespace imgforge::pdf {

// Fills doc's error record unless it already holds an error; returns 0.
int fail(PDFDocument* doc, int code, const char* module, const char* text, int line) noexcept;

// Mode "w" on a new handle: catalog (object 1) and pages tree (object 2), mode 1,
// version 14. name may be null. Returns 1, or 0 with the record filled.
int setup_write(PDFDocument* doc, QEngIO* io, const char* name);

// Writes the version line and the line of high bytes unless the header was written;
// marks it written. Returns 1, or -1 when a write fails (code 6).
int write_file_header(PDFDocument* doc);

// Mode "a" on a handle that has read its file: the old objects stay, a new catalog and
// pages tree take over the old pages. Returns 1, or 0 with the record filled.
int setup_append(PDFDocument* doc);

// Frees the document's JBIG2 coder and section state (run when the handle is freed).
void jbig2_release(PDFDocument* doc);
// The final write's JBIG2 step: ends a section still open and closes the encoder. 1 or 0.
int jbig2_finish(PDFDocument* doc);
// True while stream waits in the open section for its position block.
bool jbig2_pending(PDFDocument* doc, const PDFObject* stream);

// An object owned until released, freed with PDFFreeObject.
struct ObjectFree {
    PDFDocument* doc;
    void operator()(PDFObject* o) const { PDFFreeObject(doc, o); }
};
using object_ptr = std::unique_ptr<PDFObject, ObjectFree>;

// The largest object number, generation-free count and /Size a file may state.
constexpr int32_t max_object_number = 8388607;

}  // namespace imgforge::pdf

#define PDF_FAIL(doc, code, module, text) ::imgforge::pdf::fail((doc), (code), (module), (text), __LINE__)
