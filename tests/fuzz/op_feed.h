// Feeds an initialised operation a raster of whole lines, step lines a call, the last
// chunk marked, until its output ends, a call fails or the calls run out.
#pragma once

#include <algorithm>
#include <cstddef>

#include "qeng_engine.h"
#include "qeng_state.h"

namespace fuzzfeed {

inline void feed(QEngState* st, unsigned char* rows, std::size_t line_bytes, std::size_t lines, std::size_t step) {
    if (step == 0) step = lines;
    for (std::size_t y = 0, call = 0; call < 3 * lines + 4; ++call) {
        const std::size_t n = std::min(step, lines - y);
        QEngChunk& ci = *st->inChunks[0];
        ci = QEngChunk{};
        ci.data = n != 0 ? rows + y * line_bytes : nullptr;
        ci.bytes = int(n * line_bytes);
        ci.lines = int(n);
        ci.flags = y + n >= lines ? QENG_CHUNK_LAST : 0;
        y += n;
        const int r = QEngCallProcess(st);
        ci = QEngChunk{};
        if (r != 1 && r != 2) return;
        const QEngChunk* out = st->outChunks != nullptr ? st->outChunks[0] : nullptr;
        if (out != nullptr && (out->flags & QENG_CHUNK_LAST) != 0) return;
        if (y >= lines && n == 0) return;
    }
}

}  // namespace fuzzfeed
