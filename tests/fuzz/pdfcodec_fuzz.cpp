// Fuzzes the PDF decode filters through both drivers. The first byte picks the filter
// (bits 0-1: ASCIIHex, ASCII85, RunLength, LZW; bit 2: LZW with /EarlyChange 0), the input
// chunk size (bits 3-5: 0 runs the stream driver over a stream buffer, else the chunk
// adapter with chunks of 1 to 16384 bytes) and the output room of the adapter (bits 6-7);
// the rest is the coded stream. Output is capped, so a stream that keeps producing cannot
// run long. Freeing the handle must leave nothing allocated.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qeng_pdf.h"

#include "fuzz_reach.h"

namespace {

using Init = PDFCodec* (*)(PDFDocument*, PDFObject*, PDFObject*, int);
constexpr Init inits[] = {PDFInitAsciiHexCodec, PDFInitAscii85Codec, PDFInitRunlengthCodec,
                          PDFInitLZWCodec};
constexpr std::size_t chunk_sizes[] = {0, 1, 3, 7, 64, 1000, 4096, 16384};
constexpr std::size_t rooms[] = {1, 5, 257, 16384};
constexpr std::size_t max_out = 4u << 20;

void run_chunks(PDFDocument* doc, PDFCodec* codec, const std::uint8_t* data, std::size_t size,
                std::size_t chunk_size, std::size_t room) {
    std::vector<std::uint8_t> chunk(chunk_size), out(room);
    PDFCodecInput in{chunk.data(), int32_t(chunk_size), 0, 0, 0, 0};
    codec->input = &in;
    codec->output = out.data();
    codec->outputSize = int32_t(room);
    std::size_t fed = 0, produced = 0;
    for (long guard = 0; guard < (1L << 24); ++guard) {
        if (in.count == 0 && fed < size) {
            const std::size_t n = std::min(chunk_size, size - fed);
            std::memcpy(chunk.data(), data + fed, n);
            fed += n;
            in.position = 0;
            in.count = in.end = int32_t(n);
            in.last = fed == size;
        }
        codec->outputStart = codec->outputEnd = codec->outputCount = 0;
        if (PDFProcessCodecChunk(doc, codec) != 1) return;
        produced += std::size_t(codec->outputEnd);
        if (codec->outputEnd > 0) fuzzreach::mark();
        if (produced > max_out) return;
        if (codec->outputEnd == 0 && (codec->endOfData || (in.count == 0 && fed == size))) return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int pick = data[0];
    ++data, --size;
    PDFDocument* doc = PDFCreateHandle();
    if (doc == nullptr) return 0;
    PDFObject* stream = PDFCreateStream(doc);
    PDFObject* parms = PDFCreateDict(doc);
    if (stream != nullptr && parms != nullptr &&
        PDFAddDictEntry(doc, parms, "EarlyChange", PDFCreateInteger(doc, (pick & 4) ? 0 : 1))) {
        if (PDFCodec* codec = inits[pick & 3](doc, stream, parms, 0)) {
            const std::size_t chunk_size = chunk_sizes[(pick >> 3) & 7];
            const std::size_t room = rooms[(pick >> 6) & 3];
            // A RunLength stream can grow 64-fold: keep what the stream driver makes small.
            const std::size_t fed = (pick & 3) == 2 ? std::min<std::size_t>(size, 32768) : size;
            if (chunk_size == 0) {
                if (fed > 0) QEngSBAppend(stream->u.stream.data, data, intptr_t(fed));
                if (PDFProcessCodecSB(doc, codec) == 1 && QEngSBBytesAvailable(stream->u.stream.data) > 0)
                    fuzzreach::mark();
            } else {
                run_chunks(doc, codec, data, size, chunk_size, room);
            }
            codec->free(doc, codec);
        }
    }
    PDFFreeObject(doc, parms);
    PDFFreeObject(doc, stream);
    PDFFreeHandle(doc);
    return 0;
}
