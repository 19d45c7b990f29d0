// The PDF library's error texts and the first-error record of a document.
#pragma once

#include <cstdint>

#include "qeng_pdf.h"

namespace imgforge::pdf {

// code, module, message; one line per reporting reason, so texts cannot drift.
#define IMGF_PDF_MESSAGES(X)                                                                 \
    X(no_memory, 1, "pdf", nullptr)                                                          \
    X(not_in_table, 6, "pdf_array", "Corrupt data structure -- Indirect object found not in table") \
    X(index_out_of_bounds, 6, "pdf_array", "Index out of bounds")                            \
    X(modify_not_in_table, 6, "pdf_array",                                                   \
      "Corrupt data structures -- Indirect object not found in table")                       \
    X(object_number_range, 6, "pdf", "Object number out of range")                           \
    X(already_indirect, 6, "pdf", "Object is already indirect")                              \
    X(table_shrink, 6, "pdf", "Indirect object table cannot shrink below its count")         \
    X(sb_null_codec, 6, "pdf_codec", "PDFProcessCodecSB called with NULL codec")             \
    X(sb_null_buffer, 6, "pdf_codec", "NULL SmartBuffer in pdfProcessCodecSB\n")             \
    X(sb_no_progress, 6, "pdf_codec", "Codec made no progress in pdfProcessCodecSB")         \
    X(chunk_null_codec, 6, "pdf_codec", "PDFProcessCodecChunk called with NULL codec")       \
    X(hex_invalid, 5, "pdf_asciihex", "Invalid Character in AsciiHex stream")                \
    X(hex_premature, 5, "pdf_asciihex", "Premature end of AsciiHex stream")                  \
    X(a85_invalid, 5, "pdf_ascii85", "Invalid character in ASCII85 stream")                  \
    X(a85_tilde, 5, "pdf_ascii85", "'~' found not as part of EOD token in ASCII85 stream")   \
    X(a85_single, 5, "pdf_ascii85", "ASCII85 stream terminates with single-character block") \
    X(a85_premature, 5, "pdf_ascii85", "Premature end of ASCII85 stream")                    \
    X(a85_overflow, 5, "pdf_ascii85", "ASCII85 group exceeds 32 bits")                       \
    X(rl_premature, 5, "pdf_runlength", "Premature end of RunLength stream")                 \
    X(lzw_corrupt, 5, "pdf_lzw", "Corrupt LZW stream")

enum class Msg {
#define IMGF_PDF_ENUM(name, code, module, text) name,
    IMGF_PDF_MESSAGES(IMGF_PDF_ENUM)
#undef IMGF_PDF_ENUM
};

// Fills doc's error record unless it already holds an error; returns 0 so that a failing
// function can end with `return report(...)`. Null doc is accepted.
int report(PDFDocument* doc, Msg what, int line) noexcept;

// The same for a memory failure, recorded under module.
int report_memory(PDFDocument* doc, const char* module, int line) noexcept;

// The same for a static text of a module whose messages live beside its code.
int report_text(PDFDocument* doc, int code, const char* module, const char* text,
                int line) noexcept;

}  // namespace imgforge::pdf

#define PDF_REPORT(doc, what) ::imgforge::pdf::report((doc), ::imgforge::pdf::Msg::what, __LINE__)
#define PDF_NO_MEMORY(doc, module) ::imgforge::pdf::report_memory((doc), (module), __LINE__)
