// An operation timed by name as a host feeds it by hand, through the call protocol: the
// internal header of a pixel-interleaved page, and each iteration's run from the init to
// the end, the page's rows laid into input chunk 0 a number of lines a call.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_state.h"

namespace benchsupport {

// An internal header of bits-bit samples, pixel interleaved: parts image parts.
inline QEngGenericHeader pixel_header(int width, int height, int parts, int bits) {
    QEngGenericHeader h{};
    QEngInitGenericHeader(reinterpret_cast<QEngHeaderStruct*>(&h));
    h.imageParts = unsigned(parts);
    for (int k = 0; k < parts; ++k) h.bitsPerSample[k] = unsigned(bits);
    h.dimCount = 2;
    h.dims[0] = unsigned(width);
    h.dims[1] = unsigned(height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    QEngHeaderFillInBytes(reinterpret_cast<QEngHeaderStruct*>(&h));
    return h;
}

// Each iteration inits op with argv (its input header among them), feeds it the height rows
// of line_bytes each, chunk_lines a call, and ends it. first_right(data) judges output chunk
// 0 of the first call, once; when it is wrong the run fails with the message wrong.
template <class Check>
void time_by_name(benchmark::State& state, const char* op, QEngWord* argv, const std::uint8_t* rows,
                  std::size_t line_bytes, int height, Check&& first_right, const char* wrong,
                  int chunk_lines = 32) {
    bool checked = false;
    for (auto _ : state) {
        QEngState* st = nullptr;
        if (QEngCallInitByName(op, argv, &st) != 1) {
            state.SkipWithError("init failed");
            QEngCallEnd(st);
            break;
        }
        for (int y = 0; y < height; y += chunk_lines) {
            const int n = std::min(chunk_lines, height - y);
            QEngChunk* c = st->inChunks[0];
            *c = QEngChunk{};
            c->data = const_cast<std::uint8_t*>(rows) + std::size_t(y) * line_bytes;
            c->lines = n;
            c->bytes = int(std::size_t(n) * line_bytes);
            c->flags = y + n >= height ? QENG_CHUNK_LAST : 0;
            QEngCallProcess(st);
            if (!checked) {
                checked = true;
                if (!first_right(static_cast<const std::uint8_t*>(st->outChunks[0]->data)))
                    state.SkipWithError(wrong);
            }
            benchmark::DoNotOptimize(st->outChunks[0]->data);
        }
        QEngCallEnd(st);
    }
}

}  // namespace benchsupport
