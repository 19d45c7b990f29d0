// The header managers' chunk loaders on arbitrary bytes: a header is read and turned into
// its structure, then chunks are loaded until the last one or a failure, each emitted
// again in the format's framing, and the structure copied and written back as a header.
// Seeds: make_chunkload_seeds.py.
#include <cstddef>
#include <cstdint>
#include <string>

#include "qeng_hdrmgr.h"

#include "fuzz_reach.h"

namespace {

// Takes every byte, so emitting exercises the writers without keeping their output.
struct Sink {
    QEngIO io{};
    std::size_t bytes = 0;
    Sink() {
        io.write = [](QEngIO* s, const void*, int n) {
            reinterpret_cast<Sink*>(s)->bytes += std::size_t(n);
            return n;
        };
        io.flush = [](QEngIO*) { return 1; };
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 16)) return 0;
    // The first byte picks the lines asked for per call; the rest is the stream.
    const int lines = data[0] % 40;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    QEngIO* in = QEngIO_Str(text.data(), intptr_t(text.size()));
    if (in == nullptr) return 0;
    QEHdrMethods m{};
    QEngHeaderStruct* s = nullptr;
    if (QEHdrRead_Header(in, &m, &s) == 1 && s != nullptr) {
        fuzzreach::mark();
        // A pixel stream may ask for the process's standard input; never wait on it here.
        const bool reads_stdin = s->type == QENG_HDR_TYPE_PIXELSTREAM &&
                                 reinterpret_cast<QEngPixelStreamHeader*>(s)->ownInput != nullptr;
        Sink out;
        // Every successful call consumes input or ends the stream, so this bound is
        // generous; it only guards against a loader that stops making progress.
        for (std::size_t call = 0; !reads_stdin && call <= size + 1; ++call) {
            QEngChunk chunk{};
            const int r = QEHdrToChunkLines(m, s, in, &chunk, lines);
            if (r != 1) break;
            if (chunk.bytes > chunk.capacity)
                __builtin_trap();  // a chunk never claims more than its buffer holds
            QEHdrFromChunk(m, s, &chunk, &out.io);
            if (chunk.flags & QENG_CHUNK_LAST) break;
            if (call == size + 1) __builtin_trap();  // the loader made no progress
        }
        QEngHeaderStruct* copy = s->copy(s);
        if (copy != nullptr) {
            QEHdrWrite_Header(copy, m, &out.io);
            copy->free(copy);
        }
        s->free(s);
    }
    in->close(in);
    return 0;
}
