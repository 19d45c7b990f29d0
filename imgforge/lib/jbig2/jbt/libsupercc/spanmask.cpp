// The span mask table.
#include "spanmask.h"

namespace imgforge::jbt {

namespace {
struct Table {
    SpanMaskTable m;
    Table() {
        for (int a = 0; a < 32; ++a)
            for (int b = 0; b < 32; ++b) {
                const int lo = a < b ? a : b, hi = a < b ? b : a;
                // Bits lo..hi counted from the most significant.
                const uint32_t from_lo = 0xFFFFFFFFu >> lo;
                const uint32_t past_hi = hi == 31 ? 0u : 0xFFFFFFFFu >> (hi + 1);
                m[a][b] = from_lo & ~past_hi;
            }
    }
};
}  // namespace

const SpanMaskTable& span_masks() {
    static const Table table;
    return table.m;
}

}  // namespace imgforge::jbt
