// The bit array (JbtAdt_ba*): n bits in (n + 7) / 8 zeroed bytes, bit i in byte i / 8 at
// weight 1 << (i mod 8). Callers keep indices in range; nothing is checked per bit.
#include "../jbt_internal.h"
#include "jbt_adt.h"

using namespace imgforge::jbt;

extern "C" {

JbtResult JbtAdt_baNew(JbtAdtBitArray** out, int32_t n, JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    if (n < 1) return report(state, JBT_ERR_BAD_PARAMETER);
    auto a = state_calloc<JbtAdtBitArray>(state, 1, sizeof(JbtAdtBitArray));
    if (!a) return report(state, JBT_ERR_NO_MEMORY);
    a->bits = static_cast<uint8_t*>(state->calloc((static_cast<std::size_t>(n) + 7) / 8, 1));
    if (!a->bits) return report(state, JBT_ERR_NO_MEMORY);
    a->count = n;
    a->state = state;
    *out = a.release();
    return JBT_OK;
}

int JbtAdt_baIsSet(const JbtAdtBitArray* a, int32_t i) {
    return (a->bits[i >> 3] >> (i & 7)) & 1;
}

void JbtAdt_baSet(JbtAdtBitArray* a, int32_t i) {
    a->bits[i >> 3] = static_cast<uint8_t>(a->bits[i >> 3] | (1u << (i & 7)));
}

void JbtAdt_baClear(JbtAdtBitArray* a, int32_t i) {
    a->bits[i >> 3] = static_cast<uint8_t>(a->bits[i >> 3] & ~(1u << (i & 7)));
}

void JbtAdt_baFree(JbtAdtBitArray* a) {
    if (!a) return;
    a->state->free(a->bits);
    a->state->free(a);
}

}  // extern "C"
