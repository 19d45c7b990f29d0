// The encoder state: segment counter, sinks and coding options, and the coding modes that
// set the options for a stream.
#include "jb2enc.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"

using namespace imgforge::jbt;

namespace {

constexpr int8_t nominal_at_x[4] = {2, -3, 2, -2};
constexpr int8_t nominal_at_y[4] = {-1, -1, -2, -2};

void nominal_at(jb2EncOptions* o) {
    for (int i = 0; i < 4; ++i) {
        o->atX[i] = nominal_at_x[i];
        o->atY[i] = nominal_at_y[i];
    }
}

}  // namespace

void jb2_defaultEncOptions(jb2EncOptions* o) {
    *o = jb2EncOptions{};
    o->sdCustomTables = 1;
    o->genericTemplate = 2;
    nominal_at(o);
    o->trCustomTables = 1;
    o->patternTemplate = 2;
}

void jb2_applyCodingMode(jb2EncOptions* o, int mode) {
    const bool standard = mode == 1, arith = mode == 3;
    o->arithSymbols = arith;
    o->sdCustomTables = !standard;
    o->sdStandardOnly = standard;
    o->genericTemplate = 2;
    // Template 2 takes only the first AT pixel; mode 3 puts all four back at their
    // nominal places so a template-0 stream made later from these options stays nominal.
    if (arith) nominal_at(o);
    o->tpgdon = 0;
    o->arithText = arith;
    o->trCustomTables = !standard;
    o->trStandardOnly = standard;
    o->bottomLeftOnly = standard || arith;
    o->neverTranspose = standard || arith;
    o->arithPatterns = 0;
    o->patternTemplate = 2;
    o->halftoneTemplate = 0;
}

JbtResult jb2_newEncState(Jb2DataSink* headerSink, Jb2DataSink* dataSink, JbtState* state,
                          jb2EncState** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    auto enc = state_malloc<jb2EncState>(state, sizeof(jb2EncState));
    if (!enc) return report(state, JBT_ERR_NO_MEMORY);
    enc->nextSegment = 0;
    enc->headerSink = headerSink;
    enc->dataSink = dataSink;
    enc->state = state;
    jb2_defaultEncOptions(&enc->options);
    *out = enc.release();
    return JBT_OK;
}

void jb2_freeEncState(jb2EncState* enc) {
    if (enc) enc->state->free(enc);
}

jb2EncOptions* jb2_getEncOptions(jb2EncState* enc) { return &enc->options; }

void jb2_setEncOptions(jb2EncState* enc, const jb2EncOptions* options) {
    enc->options = *options;
}

int32_t jb2_nextSegmentNumber(jb2EncState* enc) { return enc->nextSegment++; }

void jb2_sortKeys(uint64_t* keys, uint64_t* scratch, std::size_t n, int bits) {
    if (n < 2) return;
    if (n < 128) {
        std::sort(keys, keys + n);
        return;
    }
    // 11-bit digits: every count of a pass in one table of 2048, all counted in one read.
    constexpr int digit = 11;
    const int passes = (bits + digit - 1) / digit;
    std::vector<uint32_t> counts(std::size_t(passes) << digit, 0);
    for (std::size_t i = 0; i < n; ++i)
        for (int p = 0; p < passes; ++p) ++counts[(std::size_t(p) << digit) + ((keys[i] >> (p * digit)) & 2047)];
    uint64_t* from = keys;
    uint64_t* to = scratch;
    for (int p = 0; p < passes; ++p) {
        uint32_t* c = counts.data() + (std::size_t(p) << digit);
        // A digit that is the same in every key moves nothing.
        if (c[(from[0] >> (p * digit)) & 2047] == n) continue;
        uint32_t at = 0;
        for (int d = 0; d < 2048; ++d) {
            const uint32_t k = c[d];
            c[d] = at;
            at += k;
        }
        for (std::size_t i = 0; i < n; ++i) to[c[(from[i] >> (p * digit)) & 2047]++] = from[i];
        std::swap(from, to);
    }
    if (from != keys) std::memcpy(keys, from, n * sizeof(uint64_t));
}
