// The MQ arithmetic coder of ITU-T T.88 Annex E, with the library's byte callbacks: the
// encoder hands each finished byte to a byte-out operation, the decoder takes its data in
// chunks from a refill operation. Contexts are single bytes owned by the caller: bit 7 is
// the more probable symbol, bits 0-6 the probability state; zeroed means state 0, MPS 0.
#pragma once

#include <cstdint>

#include "jbt_state.h"

typedef uint8_t JbtMQContext;

// Takes one coded byte; returns 0 when it cannot be stored.
typedef uint8_t (*JbtMQByteOutFn)(uint8_t byte, void* data);
// Supplies the next chunk of coded data; returns 0 when there is none.
typedef uint8_t (*JbtMQRefillFn)(const uint8_t** chunk, intptr_t* length, void* data);

typedef struct JbtMQEncoder {
    uint32_t c;
    uint16_t a;
    int32_t ct;
    uint8_t b;  // held back until a carry can no longer reach it
    JbtMQByteOutFn byteOut;
    void* byteOutData;
    JbtState* state;
    uint8_t started;
} JbtMQEncoder;

#define JBT_MQ_DATA 2
#define JBT_MQ_EXHAUSTED 1
#define JBT_MQ_MARKER 0

typedef struct JbtMQDecoder {
    uint32_t c;
    uint16_t a;
    uint8_t b;
    int32_t ct;
    const uint8_t* pos;
    const uint8_t* end;
    JbtMQRefillFn refill;
    void* refillData;
    JbtState* state;
    uint8_t status;  // JBT_MQ_DATA, JBT_MQ_EXHAUSTED or JBT_MQ_MARKER
} JbtMQDecoder;

// T.88 Table E.1, indices 0-45: Qe, NMPS, and NLPS with SWITCH in bit 7.
extern const uint16_t jbt_mq_qe[46];
extern const uint8_t jbt_mq_nmps[46];
extern const uint8_t jbt_mq_nlps[46];

// The same by whole context byte (bit 7 the MPS): Qe and the next context byte after an
// MPS and after an LPS (the MPS switched where SWITCH says), so a coding step needs one
// lookup and no masking. Bytes of no state (index 46-127 in either half) map to state 0.
struct JbtMQStep {
    uint16_t qe;
    uint8_t after_mps;
    uint8_t after_lps;
};
struct JbtMQStepTable {
    JbtMQStep e[256];
};
extern const JbtMQStepTable jbt_mq_steps;
// The encoder's step by context byte and decision (index: byte | bit << 8), its fields
// ready to use, so that a coding step loads each and selects without branches. The upper
// sub-interval (C + Qe, A - Qe) is taken when (A ^ flip) >= thresh, unsigned: for the MPS
// (flip 0, thresh 2 Qe) when A - Qe >= Qe, for the LPS (flip all ones, thresh -2 Qe) when
// A - Qe < Qe, the conditional exchange. next[k] is the context byte after the decision,
// k being bit 15 of A - Qe: an MPS that keeps it needs no renormalisation and keeps its
// byte. lower_shift renormalises Qe, the lower sub-interval.
struct JbtMQEncStep {
    uint32_t thresh;
    uint32_t flip;
    uint16_t qe;
    uint8_t lower_shift;
    uint8_t next[2];
    uint8_t pad[3];
};
struct JbtMQEncSteps {
    JbtMQEncStep w[512];
};
extern const JbtMQEncSteps jbt_mq_enc_steps;

// INITENC: A = 0x8000, CT = 12, C = 0.
void JbtMQ_initEnc(JbtMQEncoder* enc, JbtMQByteOutFn byteOut, void* data, JbtState* state);
// Codes one decision in *cx; 1, or 0 when the byte-out operation failed. Inline, since
// the bitmap coders call it once a pixel.
inline uint8_t JbtMQ_encode(JbtMQEncoder* enc, JbtMQContext* cx, int bit);
// Ends the data with the marker 0xFF 0xAC; 1, or 0 when the byte-out operation failed.
uint8_t JbtMQ_flush(JbtMQEncoder* enc);
// The BYTEOUT step; 1, or 0 when the byte-out operation failed.
uint8_t JbtMQ_byteOut(JbtMQEncoder* enc);

// INITDEC over the first chunk (length 0: the first chunk comes from refill, which may be
// null). Never fails: past its data the decoder reads one bits.
void JbtMQ_initDec(JbtMQDecoder* dec, const uint8_t* chunk, intptr_t length,
                   JbtMQRefillFn refill, void* data, JbtState* state);
// Decodes one decision in *cx. Inline like the encoding step: the bitmap decoders call it
// once a pixel.
inline int JbtMQ_decode(JbtMQDecoder* dec, JbtMQContext* cx);
// The BYTEIN step: the next byte (or one bits past a marker or the data) into C.
void JbtMQ_byteIn(JbtMQDecoder* dec);
// Where the data ended: just behind the terminating marker when the decoder has met it
// or meets it as the next byte, else null.
const uint8_t* JbtMQ_endOfData(JbtMQDecoder* dec);

// The encoder's registers A, C and CT held apart from the record while a bitmap loop runs,
// for the same reason as the decoder's (JbtMQRegs below); store() writes them back.
class JbtMQEncRegs {
public:
    explicit JbtMQEncRegs(JbtMQEncoder* e) : e_(e), a_(e->a), c_(e->c), ct_(e->ct) {}
    void store() const {
        e_->a = static_cast<uint16_t>(a_);
        e_->c = c_;
        e_->ct = ct_;
    }

    // Codes one decision; 1, or 0 when the byte-out operation failed. Without branches
    // but for the byte-out: the sub-interval taken (A - Qe or Qe), its renormalising shift
    // (by the leading zeros of A - Qe, or the table's for Qe) and C's addend are selected
    // by one comparison, and A and C then shift by the same amount.
    uint8_t encode(JbtMQContext* cx, int bit) { return encode_at(cx, uintptr_t(bit != 0) << 8); }

    // The same with the decision given as 0 or 256, the step table's half.
    uint8_t encode_at(JbtMQContext* cx, uintptr_t half) {
        const JbtMQEncStep& step = jbt_mq_enc_steps.w[uintptr_t(*cx) | half];
        const uint32_t qe = step.qe;
        const uint32_t a = a_ - qe;  // A >= 0x8000 > Qe: 0x29FF or more
        *cx = next_byte(step, a);
        uint32_t taken = qe, shift = step.lower_shift, add = 0;
        // A - Qe has 16-18 leading zeros: the upper sub-interval's shift is their count less 16.
        select_upper(a_ ^ step.flip, step.thresh, a, uint32_t(__builtin_clz(a)) ^ 16, qe,
                     taken, shift, add);
        c_ += add;
        if (__builtin_expect(int32_t(shift) < ct_, 1)) {
            a_ = taken << shift;
            c_ <<= shift;
            ct_ -= int32_t(shift);
            return 1;
        }
        return renorm_out(taken, int(shift));
    }

    // Up to n MPS decisions in the context whose byte is state that code without
    // renormalising, taken at once; their count is returned. They leave the context byte
    // as it was and only move A and C, as one by one. The whole run is tried first; a
    // run that does not fit takes as many as A - 0x8000 holds Qe.
    int mps_run(uint8_t state, int n) {
        const uint32_t qe = jbt_mq_steps.e[state].qe;
        uint32_t m = uint32_t(n);
        if (__builtin_expect(a_ < 0x8000 + m * qe, 0)) m = (a_ - 0x8000) / qe;
        a_ -= m * qe;
        c_ += m * qe;
        return int(m);
    }

private:
    // The context byte after the decision, next[bit 15 of a]: both loaded as soon as the
    // step is known and one chosen by a conditional move, so that a decision in the same
    // context next waits for little more than A - Qe.
    static uint8_t next_byte(const JbtMQEncStep& step, uint32_t a) {
#if defined(__x86_64__)
        uint32_t n = step.next[0];
        const uint32_t keep = step.next[1];
        __asm__("test $0x8000, %2\n\tcmovnz %1, %0" : "+r"(n) : "r"(keep), "r"(a) : "cc");
        return uint8_t(n);
#else
        return step.next[a >> 15];
#endif
    }

    // When x >= thresh (unsigned): taken = a, shift = shift_a, add = qe; else they keep
    // their values. Three conditional moves on one comparison on x86-64, which the
    // compiler would not choose by itself; A's chain runs through them at every decision.
    // The outputs are early-clobbered: taken starts as qe, and a compiler that knows it
    // may give both one register, so the first move would change the qe that add takes.
    static void select_upper(uint32_t x, uint32_t thresh, uint32_t a, uint32_t shift_a,
                             uint32_t qe, uint32_t& taken, uint32_t& shift, uint32_t& add) {
#if defined(__x86_64__)
        __asm__("cmp %[t], %[x]\n\t"
                "cmovae %[a], %[taken]\n\t"
                "cmovae %[sa], %[shift]\n\t"
                "cmovae %[qe], %[add]"
                : [taken] "+&r"(taken), [shift] "+&r"(shift), [add] "+&r"(add)
                : [x] "r"(x), [t] "r"(thresh), [a] "r"(a), [sa] "r"(shift_a), [qe] "r"(qe)
                : "cc");
#else
        const uint32_t upper = 0u - uint32_t(x >= thresh);
        taken ^= (a ^ taken) & upper;
        shift ^= (shift_a ^ shift) & upper;
        add ^= (qe ^ add) & upper;
#endif
    }

    // The renormalisation by shift when it reaches CT: a byte goes out each time CT runs
    // out, as the bit-by-bit loop of T.88 would send it.
    uint8_t renorm_out(uint32_t a, int shift) {
        do {
            a <<= ct_;
            c_ <<= ct_;
            shift -= ct_;
            ct_ = 0;
            if (!byte_out()) {
                a_ = a;
                return 0;
            }
        } while (shift >= ct_);
        a_ = a << shift;
        c_ <<= shift;
        ct_ -= shift;
        return 1;
    }

    // BYTEOUT: a byte that neither is 0xFF nor becomes it by the carry (C's bit 27) goes
    // straight out; the rest take JbtMQ_byteOut's road.
    uint8_t byte_out() {
        JbtMQEncoder* e = e_;
        const uint32_t b = uint32_t(e->b) + (c_ >> 27);
        if (e->started && b < 0xFF) {
            if (!e->byteOut(uint8_t(b), e->byteOutData)) return 0;
            e->b = uint8_t(c_ >> 19);
            c_ &= 0x7FFFF;
            ct_ = 8;
            return 1;
        }
        e_->c = c_;
        e_->ct = ct_;
        const uint8_t ok = JbtMQ_byteOut(e_);
        c_ = e_->c;
        ct_ = e_->ct;
        return ok;
    }

    JbtMQEncoder* e_;
    uint32_t a_;
    uint32_t c_;
    int32_t ct_;
};

inline uint8_t JbtMQ_encode(JbtMQEncoder* e, JbtMQContext* cx, int bit) {
    JbtMQEncRegs r(e);
    const uint8_t ok = r.encode(cx, bit);
    r.store();
    return ok;
}

// The decoder's registers A, C and CT held apart from the record while a bitmap loop runs
// (every context update is a byte store, which could alias the record's fields and would
// send them back to memory at each decision); store() writes them back. Decisions must go
// through one such copy at a time.
class JbtMQRegs {
public:
    explicit JbtMQRegs(JbtMQDecoder* d) : d_(d), a_(d->a), c_(d->c), ct_(d->ct) {}
    void store() const {
        d_->a = static_cast<uint16_t>(a_);
        d_->c = c_;
        d_->ct = ct_;
    }

    int decode(JbtMQContext* cx) {
        const uint8_t state = *cx;
        const JbtMQStep& step = jbt_mq_steps.e[state];
        const uint32_t qe = step.qe;
        const int mps = state >> 7;
        uint32_t a = a_ - qe;  // A >= 0x8000 > Qe: no wrap
        int bit;
        if ((c_ >> 16) < qe) {
            // The conditional exchange: the LPS sub-interval is the larger one when A < Qe.
            if (a < qe) {
                bit = mps;
                *cx = step.after_mps;
            } else {
                bit = !mps;
                *cx = step.after_lps;
            }
            a = qe;
        } else {
            c_ -= qe << 16;
            if (a & 0x8000) {
                a_ = a;
                return mps;
            }
            if (a < qe) {
                bit = !mps;
                *cx = step.after_lps;
            } else {
                bit = mps;
                *cx = step.after_mps;
            }
        }
        // Renormalisation: shift A up to 0x8000 or above, reading a byte whenever CT runs out.
        int shift = __builtin_clz(a) - 16;
        while (shift > ct_) {
            a <<= ct_;
            c_ <<= ct_;
            shift -= ct_;
            byte_in();
        }
        a_ = a << shift;
        c_ <<= shift;
        ct_ -= shift;
        return bit;
    }

    // Up to n decisions in the context whose byte is state (MPS 0) that T.88 would code as
    // the MPS without renormalising: taken at once, and their count returned. Such a
    // decision leaves the context byte as it was, so a run of them in one context only
    // moves A and C.
    int mps_run(uint8_t state, int n) {
        const uint32_t qe = jbt_mq_steps.e[state].qe;
        uint32_t a = a_, high = c_ >> 16;
        int m = 0;
        while (m < n && high >= qe && ((a - qe) & 0x8000)) {
            a -= qe;
            high -= qe;
            ++m;
        }
        a_ = a;
        c_ = high << 16 | (c_ & 0xFFFF);
        return m;
    }

private:
    void byte_in() {
        JbtMQDecoder* d = d_;
        if (d->b != 0xFF && d->status == JBT_MQ_DATA && d->pos != d->end) {
            d->b = *d->pos++;
            c_ += uint32_t(d->b) << 8;
            ct_ = 8;
            return;
        }
        d->c = c_;
        JbtMQ_byteIn(d);
        c_ = d->c;
        ct_ = d->ct;
    }

    JbtMQDecoder* d_;
    uint32_t a_;
    uint32_t c_;
    int32_t ct_;
};

inline int JbtMQ_decode(JbtMQDecoder* d, JbtMQContext* cx) {
    JbtMQRegs r(d);
    const int bit = r.decode(cx);
    r.store();
    return bit;
}
