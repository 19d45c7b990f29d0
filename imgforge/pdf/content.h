// Private parts of the content parser shared by the lexer, the parser and the handlers.
#pragma once

#include <cstdint>

#include "qeng_pdf.h"

namespace imgforge::pdf {

// Bytes the lexer reads: at(i) is the byte at i or -1 past the end.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual int at(intptr_t i) const = 0;
    virtual bool copy(intptr_t from, intptr_t count, char* out) const = 0;
};

// The next token from *position; 1, or 0 with the error recorded (or at an unended name).
int lex_bytes(PDFDocument* doc, const ByteSource& src, intptr_t* position, PDFToken* token);

// Runs the parser over ctx (which must be set up) for each buffer in turn.
int parse_buffers(PDFDocument* doc, PDFContentParser* ctx, const ByteSource* const* buffers,
                  int32_t count);

// A byte source over memory the caller keeps.
class MemorySource final : public ByteSource {
public:
    MemorySource(const char* data, intptr_t size) : data_(data), size_(size) {}
    int at(intptr_t i) const override {
        return i >= 0 && i < size_ ? static_cast<unsigned char>(data_[i]) : -1;
    }
    bool copy(intptr_t from, intptr_t count, char* out) const override;

private:
    const char* data_;
    intptr_t size_;
};

// Pushes a copy of ctx's state on its saved states (code 1 on no memory).
int save_state(PDFDocument* doc, PDFContentParser* ctx);

}  // namespace imgforge::pdf
