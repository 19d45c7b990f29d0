// Private helpers of the PDF codecs: the base set-up and free, a step's view of its input
// chunk and output buffer, and the small queue in which a codec keeps the bytes of a unit
// that did not fit into the output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/memory.h"
#include "qeng_pdf.h"

namespace imgforge::pdf {

// The base set-up every init function starts with: no process, the base free, the head
// zeroed, and the stream and direction given.
void codec_base_init(PDFCodec* codec, PDFObject* stream, int encode);

// The base free: releases the output buffer when the codec owns it.
void codec_base_free(PDFDocument* doc, PDFCodec* codec);

// Frees a codec record whose own state needs nothing released.
void codec_free_record(PDFDocument* doc, PDFCodec* codec);

// Tells a codec whether each step's output stays in place and unchanged until the next
// step begins (the stream driver's does), so a codec that looks back at earlier output
// (LZW) may read it there rather than keep its own copy. Clear it while that output is
// still in place. Codecs that never look back ignore it.
void codec_keep_outputs(PDFCodec* codec, bool kept);

// A zeroed codec record of type T (whose first member is the PDFCodec head) after the
// base set-up, with process and free set; null when memory runs out.
template <class T>
T* new_codec(PDFObject* stream, int encode, int (*process)(PDFDocument*, PDFCodec*),
             void (*free)(PDFDocument*, PDFCodec*) = codec_free_record) {
    static_assert(std::is_standard_layout_v<T> && std::is_trivially_copyable_v<T>);
    auto* codec = static_cast<T*>(qeng_internal_calloc(1, sizeof(T)));
    if (codec == nullptr) return nullptr;
    codec_base_init(&codec->head, stream, encode);
    codec->head.process = process;
    codec->head.free = free;
    return codec;
}

// One step's cursors. commit() stores the positions back into the head and the input
// chunk and adds the bytes moved to the totals.
struct Step {
    explicit Step(PDFCodec& c)
        : codec(c),
          in(c.input ? c.input->data + c.input->position : nullptr),
          in_end(c.input ? c.input->data + c.input->end : nullptr),
          out(c.output + c.outputEnd),
          out_end(c.output + c.outputSize),
          in_begin(in),
          out_begin(out) {}
    bool last() const { return codec.input != nullptr && codec.input->last != 0; }
    bool input_done() const { return in == in_end; }
    std::size_t room() const { return std::size_t(out_end - out); }
    void commit() {
        if (codec.input != nullptr) {
            codec.input->position = int32_t(in - codec.input->data);
            codec.input->count = codec.input->end - codec.input->position;
        }
        codec.outputEnd = int32_t(out - codec.output);
        codec.outputCount = codec.outputEnd - codec.outputStart;
        codec.totalIn += in - in_begin;
        codec.totalOut += out - out_begin;
    }

    PDFCodec& codec;
    const std::uint8_t* in;
    const std::uint8_t* in_end;
    std::uint8_t* out;
    std::uint8_t* out_end;
    const std::uint8_t* in_begin;
    std::uint8_t* out_begin;
};

// Output of a unit that did not fit. A codec takes new input only while it is empty, so
// it never holds more than one unit (the largest is a RunLength literal block and the end
// marker: 130 bytes).
struct Pending {
    std::uint8_t bytes[256];
    std::uint16_t pos;
    std::uint16_t len;

    bool empty() const { return pos == len; }
    // Writes as much as fits; the rest waits behind anything already waiting.
    void put(Step& s, const std::uint8_t* b, std::size_t n) {
        std::size_t k = empty() ? std::min(n, s.room()) : 0;
        std::memcpy(s.out, b, k);
        s.out += k;
        if (k < n) {
            if (empty()) pos = len = 0;
            std::memcpy(bytes + len, b + k, n - k);
            len = std::uint16_t(len + (n - k));
        }
    }
    // Hands on what is waiting; true when nothing is left.
    bool flush(Step& s) {
        const std::size_t k = std::min<std::size_t>(len - pos, s.room());
        std::memcpy(s.out, bytes + pos, k);
        s.out += k;
        pos = std::uint16_t(pos + k);
        if (empty()) pos = len = 0;
        return empty();
    }
};

}  // namespace imgforge::pdf
