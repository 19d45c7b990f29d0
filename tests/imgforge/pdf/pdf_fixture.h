// Helpers of the PDF tests: a handle that frees itself, decoded texts as std::string, and
// the error record as one comparable value.
#pragma once

#include <memory>
#include <string>

#include "qeng_memory.h"
#include "qeng_pdf.h"

namespace pdftest {

struct DocFree {
    void operator()(PDFDocument* d) const { PDFFreeHandle(d); }
};
using Doc = std::unique_ptr<PDFDocument, DocFree>;

inline Doc new_doc() { return Doc(PDFCreateHandle()); }

// The decoded bytes of a string or name object; "<null>" when decoding fails.
inline std::string decoded(PDFDocument* doc, PDFObject* obj) {
    char* text = PDFStringToCString(doc, obj);
    if (text == nullptr) return "<null>";
    std::string s(text);
    qeng_internal_free(text);
    return s;
}

struct Error {
    int code;
    std::string module;
    std::string message;
    bool operator==(const Error& o) const {
        return code == o.code && module == o.module && message == o.message;
    }
};

inline Error error_of(const PDFDocument* doc) {
    return {doc->error.code, doc->error.module ? doc->error.module : "",
            doc->error.message ? doc->error.message : ""};
}

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
    return os << e.code << " " << e.module << " \"" << e.message << "\"";
}

}  // namespace pdftest
