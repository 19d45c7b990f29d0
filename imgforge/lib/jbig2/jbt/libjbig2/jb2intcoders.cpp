// Value coders of the segment writers: integers through a Huffman table or the
// arithmetic integer procedure of T.88 A.2, and symbol IDs through per-symbol Huffman
// codes or T.88 A.3, with the symbol ID decoders the text region reader uses.
#include <cstring>

#include "../jbt_internal.h"
#include "jb2enc.h"

using namespace imgforge::jbt;

namespace {

// The record comes back zeroed and as a raw pointer, so a caller must give it an owner before any
// further step that can fail. *out is untouched on error.
template <class T>
JbtResult new_record(JbtState* st, T** out) {
    auto rec = state_calloc<T>(st, 1, sizeof(T));
    if (!rec) return report(st, JBT_ERR_NO_MEMORY);
    *out = rec.release();
    return JBT_OK;
}

JbtResult encode_arith_int(jb2IntCoder* c, int32_t value, uint8_t oob) {
    JbtMQEncRegs regs(c->mq);
    const uint8_t ok = jb2_arithIntOn(regs, c->contexts, value, oob);
    regs.store();
    return ok ? JBT_OK : report(c->state, JBT_ERR_WRITE);
}

// The line jb2_encodeInt uses, or -1 when the table has none for the value.
int32_t line_for(const jb2IntCoder* c, int32_t value, uint8_t oob) {
    if (oob) return c->oobIndex;
    if (c->ordinaryCount == 0 || value < c->lowest) {
        // The lower line's rangeLow is the top of its range and has to touch the ordinary lines:
        // with lowest -15 it must be -16, otherwise the value counts as uncodable.
        if (c->lowerLine && int64_t(c->lowerLine->rangeLow) == c->lowest - 1) return c->lowerIndex;
        return -1;
    }
    if (value > c->highest) {
        if (c->upperLine && int64_t(c->upperLine->rangeLow) == c->highest + 1) return c->upperIndex;
        return -1;
    }
    // Ordinary lines are in increasing order without gaps.
    for (int32_t i = 0; i < c->ordinaryCount; ++i) {
        const jb2HuffLine& l = c->table.lines[i];
        if (int64_t(value) < int64_t(l.rangeLow) + (int64_t(1) << l.rangeLen)) return i;
    }
    return -1;
}

JbtResult write_bits(Jb2BitFile* w, uint32_t value, int n) {
    return n == 0 ? JBT_OK : jb2BitFileWriteBits(w, value, n);
}

JbtResult encode_huff_int(jb2IntCoder* c, int32_t value, uint8_t oob) {
    JbtState* st = c->state;
    const int32_t i = line_for(c, value, oob);
    if (i < 0 || !c->writer) return report(st, JBT_ERR_ASSERT);
    const jb2HuffLine& l = c->table.lines[i];
    if (l.prefLen == 0) return report(st, JBT_ERR_ASSERT);
    JbtResult r = write_bits(c->writer, l.code, l.prefLen);
    // OOB is its prefix code alone, with no offset bits after it.
    if (r != JBT_OK || oob) return r;
    // The lower-range line codes the distance below it, the upper-range line the one above.
    uint32_t offset;
    if (i == c->lowerIndex)
        offset = uint32_t(int64_t(l.rangeLow) - value);
    else
        offset = uint32_t(int64_t(value) - l.rangeLow);
    // The two tail lines take a 32-bit offset whatever their rangeLen says. A lower line starting
    // at -16 codes -20 as 4; an upper line starting at 272 codes 300 as 28.
    return write_bits(c->writer, offset, i == c->lowerIndex || i == c->upperIndex ? 32 : l.rangeLen);
}

}  // namespace

// The coder works on its own copy of the lines, so table may change or go away afterwards. writer
// is only borrowed, and may be null for a coder used just with jb2_countInt.
JbtResult jb2_newHuffIntCoder(const jb2HuffTable* table, Jb2BitFile* writer, JbtState* state,
                              jb2IntCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!table || !out) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    const int32_t extra = (table->hasLower ? 1 : 0) + (table->hasUpper ? 1 : 0) + (table->hasOOB ? 1 : 0);
    if (table->lineCount < extra || (table->lineCount > 0 && !table->lines))
        return report(state, JBT_ERR_ASSERT);
    jb2IntCoder* c = nullptr;
    JbtResult r = new_record(state, &c);
    if (r != JBT_OK) return r;
    state_ptr<jb2IntCoder> owner{c, StateFree{state}};
    auto lines = state_malloc<jb2HuffLine>(
        state, sizeof(jb2HuffLine) * std::size_t(table->lineCount > 0 ? table->lineCount : 1));
    if (!lines) return report(state, JBT_ERR_NO_MEMORY);
    if (table->lineCount > 0)
        std::memcpy(lines.get(), table->lines, sizeof(jb2HuffLine) * std::size_t(table->lineCount));
    c->kind = 0;
    c->state = state;
    c->writer = writer;
    c->table.hasLower = table->hasLower;
    c->table.hasUpper = table->hasUpper;
    c->table.hasOOB = table->hasOOB;
    c->table.lineCount = table->lineCount;
    // The lines still belong to the local pointer here: owner frees just the record, so an early
    // return frees both, once each.
    c->table.lines = lines.get();
    // The copy carries no decode index; its codes are assigned afresh, which gives the
    // same canonical codes for a table that had them.
    r = jb2_assignPrefixCodes(&c->table, state);
    if (r != JBT_OK) return r;
    c->ordinaryCount = table->lineCount - extra;
    int32_t next = c->ordinaryCount;
    // -1 makes line_for report a missing line, and it cannot equal a real index in
    // encode_huff_int.
    c->lowerIndex = c->upperIndex = c->oobIndex = -1;
    if (table->hasLower) c->lowerLine = &lines.get()[c->lowerIndex = next++];
    if (table->hasUpper) c->upperLine = &lines.get()[c->upperIndex = next++];
    if (table->hasOOB) c->oobLine = &lines.get()[c->oobIndex = next++];
    if (c->ordinaryCount > 0) {
        c->lowest = lines.get()[0].rangeLow;
        int64_t span = 0;
        // Adding up the range sizes gives the true top only for lines without gaps: lowest 0 with
        // range lengths 4 and 8 gives 0 + 16 + 256 - 1 = 271.
        for (int32_t i = 0; i < c->ordinaryCount; ++i) span += int64_t(1) << lines.get()[i].rangeLen;
        c->highest = c->lowest + span - 1;
    }
    lines.release();  // the coder's table holds them
    *out = owner.release();
    return JBT_OK;
}

JbtResult jb2_newIntCoder(int huffman, const jb2HuffTable* table, Jb2BitFile* writer,
                          JbtMQEncoder* mq, JbtMQContext* contexts, JbtState* state,
                          jb2IntCoder** out) {
    if (huffman) return jb2_newHuffIntCoder(table, writer, state, out);
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!contexts) return report(state, JBT_ERR_NULL_POINTER);
    // Contexts start from zero here, and the buffer must hold JB2_INT_CONTEXTS bytes.
    // jb2_newSharedIntCoder leaves them as they are, so a coder made that way carries on with the
    // statistics already gathered.
    std::memset(contexts, 0, JB2_INT_CONTEXTS);
    return jb2_newSharedIntCoder(mq, contexts, state, out);
}

JbtResult jb2_newSharedIntCoder(JbtMQEncoder* mq, JbtMQContext* contexts, JbtState* state,
                                jb2IntCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!mq || !contexts || !out) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    jb2IntCoder* c = nullptr;
    const JbtResult r = new_record(state, &c);
    if (r != JBT_OK) return r;
    c->kind = 1;
    c->mq = mq;
    c->contexts = contexts;
    c->state = state;
    c->lowerIndex = c->upperIndex = c->oobIndex = -1;
    *out = c;
    return JBT_OK;
}

JbtResult jb2_encodeInt(jb2IntCoder* coder, int32_t value, uint8_t oob) {
    if (!coder) return JBT_ERR_NULL_POINTER;
    return coder->kind == 0 ? encode_huff_int(coder, value, oob) : encode_arith_int(coder, value, oob);
}

// counts has one entry for each table line, in table order. A value without a line changes
// nothing, which is how jb2_countStat notices a miss; an arithmetic coder changes nothing either.
void jb2_countInt(const jb2IntCoder* coder, int32_t value, uint8_t oob, int32_t* counts) {
    if (!coder || !counts || coder->kind != 0) return;
    const int32_t i = line_for(coder, value, oob);
    if (i >= 0) ++counts[i];
}

// Frees the coder's own lines, null for an arithmetic coder, and the record. Writer, MQ encoder
// and contexts stay with the caller. The state is read first because it sits in the record being
// freed.
void jb2_freeIntCoder(jb2IntCoder* coder) {
    if (!coder) return;
    JbtState* st = coder->state;
    st->free(coder->table.lines);
    st->free(coder);
}

// ---- Symbol IDs ----

namespace {

// Smallest len with 2^len >= n: 5 symbols need 3 bits, 1 symbol needs none.
int32_t sym_code_len(uint32_t n) {
    int32_t len = 0;
    while (len < 32 && (uint64_t(1) << len) < n) ++len;
    return len;
}

// The Huffman lines of per-symbol code lengths (RANGELEN 0, range low = the ID).
JbtResult huff_sym_table(jb2SymIdCoder* c, uint32_t n, const int32_t* lengths) {
    JbtState* st = c->state;
    if (n > uint32_t(INT32_MAX) / sizeof(jb2HuffLine)) return report(st, JBT_ERR_NO_MEMORY);
    auto lines = state_calloc<jb2HuffLine>(st, n ? n : 1, sizeof(jb2HuffLine));
    if (!lines) return report(st, JBT_ERR_NO_MEMORY);
    for (uint32_t i = 0; i < n; ++i) {
        lines.get()[i].rangeLow = int32_t(i);
        // Length 0 marks a symbol without a code; jb2_encodeSymId refuses it.
        lines.get()[i].prefLen = static_cast<uint8_t>(lengths[i]);
        lines.get()[i].rangeLen = 0;
    }
    c->table.lineCount = int32_t(n);
    c->table.lines = lines.release();
    return jb2_assignPrefixCodes(&c->table, st);
}

// Serves encoders and decoders of both kinds; members a kind does not use are null from the zeroed
// record. The values array is the coder's own, but the objects it points to, the bit file and the
// MQ coders are not.
void free_sym(jb2SymIdCoder* c) {
    if (!c) return;
    JbtState* st = c->state;
    jb2_freeDecodeIndex(&c->table, st);
    st->free(c->table.lines);
    st->free(c->contexts);
    st->free(c->values);
    st->free(c);
}
using SymOwner = std::unique_ptr<jb2SymIdCoder, void (*)(jb2SymIdCoder*)>;

JbtResult new_sym(JbtState* state, uint8_t kind, uint32_t n, SymOwner& owner) {
    jb2SymIdCoder* c = nullptr;
    const JbtResult r = new_record(state, &c);
    if (r != JBT_OK) return r;
    // The owner takes the record at once, and state is set before any later step that can fail,
    // because free_sym reads it.
    owner.reset(c);
    c->kind = kind;
    c->state = state;
    c->numSyms = n;
    return JBT_OK;
}

JbtResult arith_sym(jb2SymIdCoder* c) {
    c->codeLen = sym_code_len(c->numSyms);
    // PREV stays below 2^SBSYMCODELEN: it indexes a decision before taking its bit.
    const std::size_t count = std::size_t(1) << c->codeLen;
    // With 5 symbols codeLen is 3, and PREV is 1, then 2 or 3, then 4 to 7 when it selects a
    // context, so 8 one-byte entries are enough.
    c->contexts = static_cast<JbtMQContext*>(c->state->calloc(count, 1));
    return c->contexts ? JBT_OK : report(c->state, JBT_ERR_NO_MEMORY);
}

}  // namespace

// lengths needs numSyms entries and is read only during the call. A null writer is accepted here
// but makes jb2_encodeSymId fail.
JbtResult jb2_newHuffSymIdEncoder(uint32_t numSyms, Jb2BitFile* writer, const int32_t* lengths,
                                  JbtState* state, jb2SymIdCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || (numSyms > 0 && !lengths)) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    SymOwner c{nullptr, free_sym};
    JbtResult r = new_sym(state, 0, numSyms, c);
    if (r == JBT_OK) r = huff_sym_table(c.get(), numSyms, lengths);
    if (r != JBT_OK) return r;
    c->bits = writer;
    *out = c.release();
    return JBT_OK;
}

JbtResult jb2_newArithSymIdEncoder(uint32_t numSyms, JbtMQEncoder* mq, JbtState* state,
                                   jb2SymIdCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || !mq) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    SymOwner c{nullptr, free_sym};
    JbtResult r = new_sym(state, 1, numSyms, c);
    if (r == JBT_OK) r = arith_sym(c.get());
    if (r != JBT_OK) return r;
    c->enc = mq;
    *out = c.release();
    return JBT_OK;
}

JbtResult jb2_encodeSymId(jb2SymIdCoder* coder, uint32_t id) {
    if (!coder) return JBT_ERR_NULL_POINTER;
    JbtState* st = coder->state;
    // The ID is used directly as a line index or coded in codeLen bits, so the range check must
    // come first.
    if (id >= coder->numSyms) return report(st, JBT_ERR_ASSERT);
    if (coder->kind == 0) {
        const jb2HuffLine& l = coder->table.lines[id];
        if (l.prefLen == 0 || !coder->bits) return report(st, JBT_ERR_ASSERT);
        return jb2BitFileWriteBits(coder->bits, l.code, l.prefLen);
    }
    JbtMQEncRegs regs(coder->enc);
    const uint8_t ok = jb2_arithSymIdOn(regs, coder->contexts, coder->codeLen, id);
    regs.store();
    return ok ? JBT_OK : report(st, JBT_ERR_WRITE);
}

void jb2_freeSymIdEncoder(jb2SymIdCoder* coder) { free_sym(coder); }

JbtResult jb2_newHuffSymIdDecoder(void* const* values, uint32_t numSyms, Jb2BitFile* reader,
                                  const int32_t* lengths, JbtState* state, jb2SymIdCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || (numSyms > 0 && (!lengths || !values))) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    SymOwner c{nullptr, free_sym};
    JbtResult r = new_sym(state, 0, numSyms, c);
    if (r == JBT_OK) r = huff_sym_table(c.get(), numSyms, lengths);
    if (r != JBT_OK) return r;
    static_assert(sizeof(intptr_t) == sizeof(void*), "index values hold pointers");
    // Line i of the index carries values[i], so decoding a code gives the caller's pointer
    // straight back.
    r = jb2_buildDecodeIndex(&c->table, reinterpret_cast<const intptr_t*>(values), state);
    if (r != JBT_OK) return r;
    c->bits = reader;
    *out = c.release();
    return JBT_OK;
}

JbtResult jb2_newArithSymIdDecoder(void* const* values, uint32_t numSyms, JbtMQDecoder* mq,
                                   JbtState* state, jb2SymIdCoder** out) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out || !mq || (numSyms > 0 && !values)) return report(state, JBT_ERR_NULL_POINTER);
    *out = nullptr;
    SymOwner c{nullptr, free_sym};
    JbtResult r = new_sym(state, 1, numSyms, c);
    if (r == JBT_OK) r = arith_sym(c.get());
    if (r != JBT_OK) return r;
    // The pointer array is copied, but what it points to is not and must stay valid while decoded
    // values are used. One entry is requested even with no symbols, which avoids a zero-size
    // allocation.
    c->values = static_cast<void**>(state->malloc(sizeof(void*) * (numSyms ? numSyms : 1)));
    if (!c->values) return report(state, JBT_ERR_NO_MEMORY);
    if (numSyms) std::memcpy(c->values, values, sizeof(void*) * numSyms);
    c->dec = mq;
    *out = c.release();
    return JBT_OK;
}

JbtResult jb2_decodeSymId(jb2SymIdCoder* coder, void** value) {
    if (!coder) return JBT_ERR_NULL_POINTER;
    if (!value) return report(coder->state, JBT_ERR_NULL_POINTER);
    *value = nullptr;
    if (coder->kind == 0) {
        intptr_t v = 0;
        const JbtResult r = jb2_huffDecode(&coder->table, coder->bits, &v);
        *value = reinterpret_cast<void*>(v);
        return r;
    }
    // prev starts as a marker bit, so it tells apart both how many bits were read and their
    // values. Bits 1, 0, 1 take it through 3, 6 and 13; less the marker, now 8, that is ID 5.
    uint64_t prev = 1;
    for (int i = 0; i < coder->codeLen; ++i)
        prev = prev << 1 | uint64_t(JbtMQ_decode(coder->dec, &coder->contexts[prev]));
    const uint64_t id = prev - (uint64_t(1) << coder->codeLen);
    // codeLen rounds up, so a stream can hold an ID with no symbol, such as 5 to 7 for 5 symbols.
    // That returns JBT_OK with a null value, so callers have to check the value as well as the
    // result.
    if (id < coder->numSyms) *value = coder->values[id];
    return JBT_OK;
}

void jb2_freeSymIdDecoder(jb2SymIdCoder* coder) { free_sym(coder); }
