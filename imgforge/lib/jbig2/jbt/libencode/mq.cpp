// The MQ arithmetic coder (ITU-T T.88 Annex E). The encoder holds the last byte back in B
// until no carry can reach it, so every byte leaves through the byte-out operation once
// and is final. The decoder reads whole chunks; at a chunk's end it asks for the next.
// After a 0xFF, a byte of 0xA0 or more is taken as a marker (0x90-0x9F stay data); from a
// marker or the end of the data on, the decoder is fed one bits, as T.88 E.3.4 asks.
#include "mq.h"

constexpr uint16_t jbt_mq_qe[46] = {
    0x5601, 0x3401, 0x1801, 0x0AC1, 0x0521, 0x0221, 0x5601, 0x5401, 0x4801, 0x3801,
    0x3001, 0x2401, 0x1C01, 0x1601, 0x5601, 0x5401, 0x5101, 0x4801, 0x3801, 0x3401,
    0x3001, 0x2801, 0x2401, 0x2201, 0x1C01, 0x1801, 0x1601, 0x1401, 0x1201, 0x1101,
    0x0AC1, 0x09C1, 0x08A1, 0x0521, 0x0441, 0x02A1, 0x0221, 0x0141, 0x0111, 0x0085,
    0x0049, 0x0025, 0x0015, 0x0009, 0x0005, 0x0001};
constexpr uint8_t jbt_mq_nmps[46] = {1,  2,  3,  4,  5,  38, 7,  8,  9,  10, 11, 12,
                                 13, 29, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                 37, 38, 39, 40, 41, 42, 43, 44, 45, 45};
// SWITCH (bit 7) is set for the indices 0, 6 and 14.
constexpr uint8_t jbt_mq_nlps[46] = {0x81, 6,  9,  12, 29, 33, 0x86, 14, 14, 14, 17, 18,
                                 20,   21, 0x8E, 14, 15, 16, 17, 18, 19, 19, 20, 21,
                                 22,   23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33,
                                 34,   35, 36, 37, 38, 39, 40, 41, 42, 43};

namespace {

constexpr JbtMQStepTable make_steps() {
    JbtMQStepTable t{};
    for (int byte = 0; byte < 256; ++byte) {
        const int i = byte & 0x7F, mps = byte & 0x80;
        if (i > 45) continue;  // state 0 with MPS 0, as a zeroed context
        t.e[byte].qe = jbt_mq_qe[i];
        t.e[byte].after_mps = static_cast<uint8_t>(jbt_mq_nmps[i] | mps);
        t.e[byte].after_lps = static_cast<uint8_t>(jbt_mq_nlps[i] ^ mps);
    }
    return t;
}

inline uint8_t emit(JbtMQEncoder* e, uint8_t byte) { return e->byteOut(byte, e->byteOutData); }

// The next chunk from the refill operation; without one the data are exhausted.
void next_chunk(JbtMQDecoder* d) {
    const uint8_t* chunk = nullptr;
    intptr_t length = 0;
    if (d->refill && d->refill(&chunk, &length, d->refillData) && chunk && length > 0) {
        d->pos = chunk;
        d->end = chunk + length;
    } else {
        d->status = JBT_MQ_EXHAUSTED;
    }
}

}  // namespace

constexpr JbtMQStepTable jbt_mq_steps = make_steps();

namespace {

constexpr JbtMQEncSteps make_enc_steps() {
    JbtMQEncSteps t{};
    for (int byte = 0; byte < 256; ++byte)
        for (int bit = 0; bit < 2; ++bit) {
            const JbtMQStep& s = jbt_mq_steps.e[byte];
            const bool mps = bit == byte >> 7;
            uint32_t shift = 0;
            while (s.qe && !((uint32_t(s.qe) << shift) & 0x8000)) ++shift;
            JbtMQEncStep& e = t.w[byte | bit << 8];
            e.qe = s.qe;
            e.thresh = mps ? 2u * s.qe : 0u - 2u * s.qe;
            e.flip = mps ? 0u : ~0u;
            e.lower_shift = static_cast<uint8_t>(shift);
            e.next[0] = mps ? s.after_mps : s.after_lps;
            e.next[1] = mps ? static_cast<uint8_t>(byte) : s.after_lps;
        }
    return t;
}

}  // namespace

constexpr JbtMQEncSteps jbt_mq_enc_steps = make_enc_steps();

void JbtMQ_byteIn(JbtMQDecoder* d) {
    uint32_t fed = 0;
    if (d->status == JBT_MQ_DATA) {
        if (d->pos == d->end) next_chunk(d);
        if (d->status == JBT_MQ_DATA) fed = *d->pos++;
    }
    if (d->status != JBT_MQ_DATA) fed = d->b == 0xFF ? 0x7F : 0xFF;
    if (d->b == 0xFF) {
        if (fed >= 0xA0) {
            d->status = JBT_MQ_MARKER;
            fed = 0x7F;
        }
        d->c += fed << 9;
        d->ct = 7;
    } else {
        d->c += fed << 8;
        d->ct = 8;
    }
    d->b = static_cast<uint8_t>(fed);
}

void JbtMQ_initEnc(JbtMQEncoder* enc, JbtMQByteOutFn byteOut, void* data, JbtState* state) {
    enc->a = 0x8000;
    enc->ct = 12;
    enc->c = 0;
    enc->b = 0;
    enc->byteOut = byteOut;
    enc->byteOutData = data;
    enc->state = state;
    enc->started = 0;
}

uint8_t JbtMQ_byteOut(JbtMQEncoder* e) {
    if (!e->started) {
        // The byte "before the data" of T.88 only absorbs a carry; it is never emitted.
        e->started = 1;
    } else if (e->b == 0xFF) {
        if (!emit(e, e->b)) return 0;
        e->b = static_cast<uint8_t>(e->c >> 20);
        e->c &= 0xFFFFF;
        e->ct = 7;
        return 1;
    } else if (e->c > 0x7FFFFFF) {
        ++e->b;
        if (e->b == 0xFF) {
            e->c &= 0x7FFFFFF;
            if (!emit(e, 0xFF)) return 0;
            e->b = static_cast<uint8_t>(e->c >> 20);
            e->c &= 0xFFFFF;
            e->ct = 7;
            return 1;
        }
        if (!emit(e, e->b)) return 0;
    } else {
        if (!emit(e, e->b)) return 0;
    }
    e->b = static_cast<uint8_t>(e->c >> 19);  // a carry in bit 27 went into the old B
    e->c &= 0x7FFFF;
    e->ct = 8;
    return 1;
}

uint8_t JbtMQ_flush(JbtMQEncoder* e) {
    const uint32_t t = e->c + e->a;
    e->c |= 0xFFFF;
    if (e->c >= t) e->c -= 0x8000;
    e->c <<= e->ct;
    if (!JbtMQ_byteOut(e)) return 0;
    const bool was_ff = e->b == 0xFF;
    e->c <<= e->ct;
    if (!JbtMQ_byteOut(e)) return 0;
    if (e->b == 0xFF) return emit(e, 0xFF) && emit(e, 0xAC);
    // A held 0x7F behind an emitted 0xFF carries only one bits, which the decoder reads
    // past a marker anyway: the 0xFF becomes the marker's first byte.
    if (was_ff && e->b == 0x7F) return emit(e, 0xAC);
    e->c <<= e->ct;
    if (!JbtMQ_byteOut(e)) return 0;
    return emit(e, 0xFF) && emit(e, 0xAC);
}

void JbtMQ_initDec(JbtMQDecoder* d, const uint8_t* chunk, intptr_t length, JbtMQRefillFn refill,
                   void* data, JbtState* state) {
    d->a = 0x8000;
    d->c = 0;
    d->ct = 0;
    d->refill = refill;
    d->refillData = data;
    d->state = state;
    d->status = JBT_MQ_DATA;
    d->pos = chunk;
    d->end = chunk ? chunk + (length > 0 ? length : 0) : chunk;
    if (!chunk || length <= 0) {
        d->pos = d->end = nullptr;
        next_chunk(d);
    }
    d->b = d->status == JBT_MQ_DATA ? *d->pos++ : 0;
    d->c = static_cast<uint32_t>(d->b) << 16;
    JbtMQ_byteIn(d);
    d->c <<= 7;
    d->ct -= 7;
}

const uint8_t* JbtMQ_endOfData(JbtMQDecoder* d) {
    if (d->status == JBT_MQ_MARKER) return d->pos;
    if (d->status == JBT_MQ_EXHAUSTED || d->b != 0xFF) return nullptr;
    // The register's value is no longer used: only whether the next byte is a marker.
    JbtMQ_byteIn(d);
    return d->status == JBT_MQ_MARKER ? d->pos : nullptr;
}
