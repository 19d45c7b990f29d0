// The codec driver: runs a codec over a stream's data buffer in chunks, or steps it for a
// caller that brings its own chunks.
//
// Exports PDFProcessCodecSB, PDFProcessCodecChunk.
//
// PDFProcessCodecSB treats the stream's smart buffer as a queue: it notes how many bytes
// are there at the start, reads them from the front in 16384-byte chunks and appends each
// step's output at the back. Once every byte present at the start has been fed and a step
// produces nothing, the buffer holds only the result; a large stream never needs a second
// full copy in memory, and the buffer spills to temporary files past its memory limit.
// A buffer that cannot spill lends its back as the output area, however much room is
// there (at least a chunk), so output is written once; a chunk that lies whole in the
// buffer's front block is fed from there rather than copied into the input area.
#include "pdf/codec.h"

#include "core/smartbuf.h"
#include "pdf/errors.h"
#include "pdf/objects.h"

namespace imgforge::pdf {

void codec_base_init(PDFCodec* codec, PDFObject* stream, int encode) {
    std::memset(codec, 0, sizeof *codec);
    codec->free = codec_base_free;
    codec->stream = stream;
    codec->encode = encode != 0;
}

void codec_base_free(PDFDocument*, PDFCodec* codec) {
    if (codec == nullptr) return;
    if (codec->ownsOutput) qeng_internal_free(codec->output);
    codec->output = nullptr;
    codec->ownsOutput = 0;
}

void codec_free_record(PDFDocument* doc, PDFCodec* codec) {
    codec_base_free(doc, codec);
    qeng_internal_free(codec);
}

namespace {

// A block lent as the output area holds at least sixteen chunks, and as many bytes as the
// result already holds up to a limit: a codec over zlib copies up to 32 KB of each call's
// output into its window, and back references across a call come from that window byte
// by byte, so calls ending at block edges cost less the fewer they are. The growth keeps
// the unused room of the last block below the result's size.
constexpr intptr_t tail_block_bytes = 16 * PDF_CODEC_CHUNK_BYTES;
constexpr intptr_t tail_block_limit = 16 * tail_block_bytes;

// The most output room one step is given (sizes are 32-bit).
constexpr intptr_t step_room_limit = intptr_t{1} << 30;

QEngSB* data_of(PDFCodec* codec) {
    PDFObject* s = codec->stream;
    return s != nullptr && s->type == PDF_OBJ_STREAM ? s->u.stream.data : nullptr;
}

// The input chunk being fed. One that lies whole in the front block's memory is read
// there and consumed once the codec has used it up (or the driver stops); any other is
// copied into the input area. The chunks and the buffer's content at every return are the
// same either way.
class Feed {
public:
    Feed(QEngSB& sb, std::uint8_t* area) : sb_(sb), area_(area) {}
    ~Feed() { release(); }
    Feed(const Feed&) = delete;
    Feed& operator=(const Feed&) = delete;

    // The next n bytes from the buffer's front as the chunk; null without memory.
    std::uint8_t* take(intptr_t n) {
        release();
        if (const unsigned char* front = sb_front(sb_, n)) {
            lent_ = n;
            return const_cast<std::uint8_t*>(front);
        }
        return QEngSBRead(&sb_, area_, n) == n ? area_ : nullptr;
    }

    // Consumes the chunk read in place.
    void release() {
        if (lent_ > 0) QEngSBAdvance(&sb_, lent_);
        lent_ = 0;
    }

private:
    QEngSB& sb_;
    std::uint8_t* area_;
    intptr_t lent_ = 0;
};

// Runs a chunkwise codec over sb; the work areas are the caller's.
int drive(PDFDocument* doc, PDFCodec* codec, QEngSB* sb, std::uint8_t* in_area,
          std::uint8_t* out_area) {
    intptr_t remaining = QEngSBBytesAvailable(sb);
    PDFCodecInput chunk{in_area, PDF_CODEC_CHUNK_BYTES, 0, 0, 0, 0};
    Feed feed(*sb, in_area);
    codec->input = &chunk;
    codec->output = out_area;
    codec->outputSize = PDF_CODEC_CHUNK_BYTES;
    codec->outputStart = codec->outputCount = codec->outputEnd = 0;
    // An encoder still owes its end marker for an empty stream; a decoder owes nothing.
    if (remaining == 0 && codec->encode) chunk.last = 1;
    intptr_t produced_all = 0;
    bool quiet = false;  // the last step produced nothing
    while (remaining > 0 || !quiet) {
        if (chunk.count == 0 && remaining > 0) {
            const intptr_t n = std::min<intptr_t>(remaining, PDF_CODEC_CHUNK_BYTES);
            chunk.data = feed.take(n);
            if (chunk.data == nullptr) return PDF_NO_MEMORY(doc, "pdf_codec");
            chunk.size = chunk.data == in_area ? PDF_CODEC_CHUNK_BYTES : int32_t(n);
            chunk.position = 0;
            chunk.count = chunk.end = int32_t(n);
            remaining -= n;
            chunk.last = remaining == 0;
        }
        const intptr_t block = std::clamp(produced_all, tail_block_bytes, tail_block_limit);
        intptr_t room = 0;
        std::uint8_t* tail = sb_reserve_tail(*sb, PDF_CODEC_CHUNK_BYTES, block, &room);
        codec->output = tail != nullptr ? tail : out_area;
        codec->outputSize = tail != nullptr ? int32_t(std::min(room, step_room_limit)) : PDF_CODEC_CHUNK_BYTES;
        if (codec->process == nullptr || codec->process(doc, codec) != 1) return 0;
        const int32_t produced = codec->outputEnd - codec->outputStart;
        if (produced == 0) {
            // The end marker came before the last chunk: what follows it is not data.
            if (codec->endOfData) {
                feed.release();
                QEngSBAdvance(sb, remaining);
                return 1;
            }
            // With room for output, a codec consumes its whole chunk.
            if (chunk.count > 0) return PDF_REPORT(doc, sb_no_progress);
            quiet = true;
            continue;
        }
        quiet = false;
        produced_all += produced;
        if (tail != nullptr) {
            if (codec->outputStart != 0)
                std::memmove(tail, tail + codec->outputStart, std::size_t(produced));
            sb_commit_tail(*sb, produced);
        } else if (QEngSBAppend(sb, out_area + codec->outputStart, produced) != produced) {
            return PDF_NO_MEMORY(doc, "pdf_codec");
        }
        codec->outputStart = codec->outputCount = codec->outputEnd = 0;
    }
    return 1;
}

}  // namespace
}  // namespace imgforge::pdf

using namespace imgforge;
using namespace imgforge::pdf;

extern "C" {

int PDFProcessCodecSB(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return PDF_REPORT(doc, sb_null_codec);
    if (!codec->chunkwise) return codec->process != nullptr ? codec->process(doc, codec) : 0;
    QEngSB* sb = data_of(codec);
    if (sb == nullptr) return PDF_REPORT(doc, sb_null_buffer);
    engine_ptr<std::uint8_t> in_area{
        static_cast<std::uint8_t*>(qeng_internal_malloc(PDF_CODEC_CHUNK_BYTES))};
    engine_ptr<std::uint8_t> out_area{
        static_cast<std::uint8_t*>(qeng_internal_malloc(PDF_CODEC_CHUNK_BYTES))};
    if (!in_area || !out_area) return PDF_NO_MEMORY(doc, "pdf_codec");
    codec_keep_outputs(codec, true);
    const int result = drive(doc, codec, sb, in_area.get(), out_area.get());
    codec_keep_outputs(codec, false);
    codec->input = nullptr;
    codec->output = nullptr;
    codec->outputSize = codec->outputStart = codec->outputCount = codec->outputEnd = 0;
    return result;
}

int PDFProcessCodecChunk(PDFDocument* doc, PDFCodec* codec) {
    if (codec == nullptr) return PDF_REPORT(doc, chunk_null_codec);
    if (codec->chunkwise) return codec->process != nullptr ? codec->process(doc, codec) : 0;
    PDFObject* stream = codec->stream;
    if (stream == nullptr || stream->type != PDF_OBJ_STREAM) return PDF_REPORT(doc, sb_null_buffer);
    if (codec->totalIn < 1 && codec->totalOut == 0 && !codec->endOfData) {
        // The whole-stream codec works on the stream's buffer: gather the chunks there, in
        // a buffer that may spill (a whole stream can be large).
        QEngSB* fresh = QEngSBInit(0, PDF_CODEC_CHUNK_BYTES);
        if (fresh == nullptr) return PDF_NO_MEMORY(doc, "pdf_codec");
        QEngSBFree(stream->u.stream.data);
        stream->u.stream.data = fresh;
    }
    PDFCodecInput* chunk = codec->input;
    if (chunk != nullptr && chunk->count > 0 && codec->totalOut == 0) {
        const intptr_t n = chunk->end - chunk->position;
        if (QEngSBAppend(stream->u.stream.data, chunk->data + chunk->position, n) != n)
            return PDF_NO_MEMORY(doc, "pdf_codec");
        codec->totalIn += n;
        chunk->position = chunk->end;
        chunk->count = 0;
    }
    if (chunk == nullptr || !chunk->last || codec->outputEnd >= codec->outputSize ||
        codec->endOfData)
        return 1;
    if (codec->totalOut == 0 && !codec->endOfData && codec->outputCount == 0) {
        if (codec->process == nullptr || codec->process(doc, codec) != 1) return 0;
    }
    const intptr_t n = QEngSBRead(stream->u.stream.data, codec->output + codec->outputEnd,
                                  codec->outputSize - codec->outputEnd);
    codec->outputEnd += int32_t(n);
    codec->outputCount = codec->outputEnd - codec->outputStart;
    codec->totalOut += n;
    if (QEngSBBytesAvailable(stream->u.stream.data) == 0) codec->endOfData = 1;
    return 1;
}

}  // extern "C"
