// Per-chunk cost of the operation shapes: a pass-through (NOP, copying since the caller's
// chunks are not managed) and a line-by-line SISO copy, fed 1-line against 32-line chunks of
// one A4 300 dpi grey line (2480 bytes) each, so later work sees the shapes' overhead.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"
#include "rows.h"

namespace {

constexpr unsigned line_bytes = 2480;

QEngGenericHeader endless_header() {
    QEngGenericHeader h{};
    h.type = QENG_HDR_TYPE_IMAGE_EXT;  // no line count: one endless image
    h.imageParts = 1;
    h.bitsPerSample[0] = 8;
    h.dimCount = 1;
    h.dims[0] = line_bytes;
    h.interleave = QENG_INTERLEAVE_SCANLINE;
    h.bytesPerLine[0] = line_bytes;
    return h;
}

QEngHeaderStruct* copy_header(const QEngHeaderStruct* h) {
    auto* c = static_cast<QEngHeaderStruct*>(qeng_internal_malloc(sizeof(QEngGenericHeader)));
    if (c != nullptr) std::memcpy(c, h, sizeof(QEngGenericHeader));
    return c;
}
void free_header(QEngHeaderStruct* h) { qeng_internal_free(h); }

int copy_line(QEBase*, unsigned char* in, unsigned char* out) {
    std::memcpy(out, in, line_bytes);
    return 1;
}

enum class Shape { nop, siso };

void per_chunk(benchmark::State& state, Shape shape) {
    const auto lines = static_cast<unsigned>(state.range(0));
    QEngGenericHeader h = endless_header();
    h.copy = copy_header;
    h.free = free_header;
    QEngGenericHeader o = h;
    QEBase* b = nullptr;
    if (QEBase_New(&b, sizeof(QEBase), "bench") != 1) {
        state.SkipWithError("no state");
        return;
    }
    auto* hp = reinterpret_cast<QEngHeaderStruct*>(&h);
    QEngHeaderStruct* ins[] = {hp};
    const int setup = shape == Shape::nop
                          ? QEBase_NOP(b, ins, 1)
                          : (b->workCallback.siso = copy_line,
                             QEBase_SISO(b, hp, reinterpret_cast<QEngHeaderStruct*>(&o), 0));
    if (setup != 1) {
        state.SkipWithError("setup failed");
        QEngCallEnd(&b->state);
        return;
    }
    std::vector<unsigned char> data(std::size_t{lines} * line_bytes, 0x5A);
    // Check once that the data comes through unchanged before timing.
    QEngChunk* in = b->state.inChunks[0];
    in->data = data.data();
    in->lines = static_cast<int>(lines);
    in->bytes = static_cast<int>(data.size());
    if (QEngCallProcess(&b->state) != 1 || b->state.outChunks[0]->lines != static_cast<int>(lines) ||
        std::memcmp(b->state.outChunks[0]->data, data.data(), data.size()) != 0) {
        state.SkipWithError("output differs from input");
        QEngCallEnd(&b->state);
        return;
    }
    for (auto _ : state) {
        in->data = data.data();
        in->lines = static_cast<int>(lines);
        in->bytes = static_cast<int>(data.size());
        benchmark::DoNotOptimize(QEngCallProcess(&b->state));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));  // chunks
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
    QEngCallEnd(&b->state);
}

BENCHMARK_CAPTURE(per_chunk, nop, Shape::nop)->Arg(1)->Arg(32);
BENCHMARK_CAPTURE(per_chunk, siso, Shape::siso)->Arg(1)->Arg(32);

// No goal is set: a chunk of one line prints beside a chunk of 32.
BENCHROWS(benchrows::info("per_chunk/nop/1", "per_chunk/nop/32"),
          benchrows::info("per_chunk/siso/1", "per_chunk/siso/32"));

}  // namespace

BENCHROWS_MAIN();
