// Helpers of the PDF tests: a handle that frees itself, decoded texts as std::string, and
// the error record as one comparable value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

// Feeds data to codec through PDFProcessCodecChunk in chunks of chunk_bytes, with room
// bytes of output a call, appending the output to out. The last call's result.
inline int feed_chunks(PDFDocument* d, PDFCodec* codec, const std::vector<std::uint8_t>& data,
                       std::size_t chunk_bytes, std::size_t room, std::vector<std::uint8_t>& out) {
    std::vector<std::uint8_t> chunk_data(chunk_bytes), area(room);
    PDFCodecInput chunk{chunk_data.data(), int32_t(chunk_bytes), 0, 0, 0, data.empty() && codec->encode};
    codec->input = &chunk;
    codec->output = area.data();
    codec->outputSize = int32_t(room);
    std::size_t fed = 0;
    int result = 0;
    for (long guard = 0; guard < 100000000; ++guard) {
        if (chunk.count == 0 && fed < data.size()) {
            const std::size_t n = std::min(chunk_bytes, data.size() - fed);
            std::memcpy(chunk_data.data(), data.data() + fed, n);
            fed += n;
            chunk.position = 0;
            chunk.count = chunk.end = int32_t(n);
            chunk.last = fed == data.size();
        }
        codec->outputStart = codec->outputEnd = codec->outputCount = 0;
        result = PDFProcessCodecChunk(d, codec);
        if (result != 1) break;
        out.insert(out.end(), area.begin(), area.begin() + codec->outputEnd);
        if (codec->outputEnd == 0 && (codec->endOfData || (chunk.count == 0 && fed == data.size())))
            break;
    }
    codec->input = nullptr;
    codec->output = nullptr;
    codec->outputSize = 0;
    return result;
}

}  // namespace pdftest
