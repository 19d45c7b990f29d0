// The span masks shared by the run painters: entry [a][b] has bits min(a, b) to max(a, b)
// set, bit 0 being the most significant. Built once per process, on first use.
#pragma once

#include <cstdint>

namespace imgforge::jbt {

using SpanMaskTable = uint32_t[32][32];

// The table; C++ static initialisation makes the first use thread-safe.
const SpanMaskTable& span_masks();

// Sets columns s..e (0-based, s <= e) of a row of 32-bit words.
inline void paint_span(uint32_t* row, int32_t s, int32_t e) {
    const SpanMaskTable& m = span_masks();
    const int32_t ws = s >> 5, we = e >> 5;
    if (ws == we) {
        row[ws] |= m[s & 31][e & 31];
        return;
    }
    row[ws] |= m[s & 31][31];
    for (int32_t w = ws + 1; w < we; ++w) row[w] = 0xFFFFFFFFu;
    row[we] |= m[0][e & 31];
}

}  // namespace imgforge::jbt
