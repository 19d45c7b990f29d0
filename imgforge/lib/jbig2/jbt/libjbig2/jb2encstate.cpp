// The encoder state: segment counter, sinks and coding options, and the coding modes that
// set the options for a stream.
#include "jb2enc.h"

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
