// The bit file (JbtAdt_bf*): bits most significant first over the caller's buffer, for
// writing or for reading, and the variable-length value code: "0" + 7 bits below 128,
// "10" + 10 bits of value - 128 below 1152, "11" + 15 bits below 32768, else the escape
// 1100000 + 32 bits. The escape reads as a 15-bit field below 1024 (its five zero bits
// and the value's top ten), which no 15-bit value can be.
#include "../jbt_internal.h"
#include "jbt_adt.h"

using namespace imgforge::jbt;

extern "C" {

// With a null buffer the size counts as 0, so codes of one bit or more are refused until
// JbtAdt_bfNewBuffer supplies storage.
JbtResult JbtAdt_bfNew(JbtAdtBitFile** out, void* buffer, size_t size, JbtState* state) {
    if (!state) return JBT_ERR_ASSERT;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    auto* f = static_cast<JbtAdtBitFile*>(state->malloc(sizeof(JbtAdtBitFile)));
    if (!f) return report(state, JBT_ERR_NO_MEMORY);
    *f = JbtAdtBitFile{};
    f->start = static_cast<uint8_t*>(buffer);
    f->current = f->start;
    f->remaining = buffer ? size : 0;
    f->size = f->remaining;
    f->state = state;
    *out = f;
    return JBT_OK;
}

// Fills pending from its top bit down, pendingBits being the number already placed, and stores
// each byte once full. Bits of code above the low n are ignored.
JbtResult JbtAdt_bfWriteCode(uint32_t code, int n, JbtAdtBitFile* f) {
    if (!f || n < 0 || n > 32) return JBT_ERR_ASSERT;
    // At most 7 bits are waiting, so n more complete at most (n + 7) / 8 bytes: 7 waiting and n =
    // 10 make two bytes and one bit over. Testing this first leaves the file unchanged when a code
    // is refused.
    if (f->remaining < static_cast<size_t>((n + 7) / 8)) return report(f->state, JBT_ERR_WRITE);
    for (int i = n - 1; i >= 0; --i) {
        f->pending = static_cast<uint8_t>(f->pending | (((code >> i) & 1u) << (7 - f->pendingBits)));
        if (++f->pendingBits == 8) {
            if (f->remaining == 0) return report(f->state, JBT_ERR_WRITE);
            *f->current++ = f->pending;
            --f->remaining;
            f->pending = 0;
            f->pendingBits = 0;
        }
    }
    return JBT_OK;
}

// Needed after the last code, or a partly filled byte is never stored; its unused low bits are
// zeros. Without room the bits stay pending, so the call can be repeated after JbtAdt_bfNewBuffer.
JbtResult JbtAdt_bfFlush(JbtAdtBitFile* f) {
    if (!f) return JBT_ERR_ASSERT;
    if (f->pendingBits == 0) return JBT_OK;
    if (f->remaining == 0) return report(f->state, JBT_ERR_WRITE);
    *f->current++ = f->pending;
    --f->remaining;
    f->pending = 0;
    f->pendingBits = 0;
    return JBT_OK;
}

// Here pendingBits counts the bits still unread, the opposite of its meaning when writing, so one
// file cannot change direction mid-byte. If the data runs out, *value is untouched but the bits
// taken stay consumed.
JbtResult JbtAdt_bfReadCode(uint32_t* value, int n, JbtAdtBitFile* f) {
    if (!value || !f || n < 0 || n > 32) return JBT_ERR_ASSERT;
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (f->pendingBits == 0) {
            if (f->remaining == 0) return report(f->state, JBT_ERR_READ);
            f->pending = *f->current++;
            --f->remaining;
            f->pendingBits = 8;
        }
        --f->pendingBits;
        v = (v << 1) | ((f->pending >> f->pendingBits) & 1u);
    }
    *value = v;
    return JBT_OK;
}

JbtResult JbtAdt_bfWriteValue(uint32_t value, JbtAdtBitFile* f) {
    if (value < 128) return JbtAdt_bfWriteCode(value, 8, f);
    if (value < 1152) return JbtAdt_bfWriteCode((2u << 10) | (value - 128), 12, f);
    if (value < 32768) return JbtAdt_bfWriteCode((3u << 15) | value, 17, f);
    JbtResult r = JbtAdt_bfWriteCode(0x60, 7, f);
    if (r != JBT_OK) return r;
    return JbtAdt_bfWriteCode(value, 32, f);
}

JbtResult JbtAdt_bfReadValue(uint32_t* value, JbtAdtBitFile* f) {
    if (!value) return JBT_ERR_ASSERT;
    uint32_t bit = 0, v = 0;
    JbtResult r = JbtAdt_bfReadCode(&bit, 1, f);
    if (r != JBT_OK) return r;
    if (bit == 0) {
        r = JbtAdt_bfReadCode(&v, 7, f);
    } else {
        if ((r = JbtAdt_bfReadCode(&bit, 1, f)) != JBT_OK) return r;
        if (bit == 0) {
            r = JbtAdt_bfReadCode(&v, 10, f);
            v += 128;
        } else {
            uint32_t field = 0;
            if ((r = JbtAdt_bfReadCode(&field, 15, f)) != JBT_OK) return r;
            if (field >= 1024) {
                v = field;
            } else {
                uint32_t low = 0;
                r = JbtAdt_bfReadCode(&low, 22, f);
                // field holds the top ten bits: 5000000 arrives as 1 and 805696, and (1 << 22) |
                // 805696 restores it.
                v = (field << 22) | low;
            }
        }
    }
    if (r != JBT_OK) return r;
    *value = v;
    return JBT_OK;
}

// Continues at the same byte offset in another buffer, keeping pending bits. Nothing is copied, so
// the bytes already written must be in the new buffer.
JbtResult JbtAdt_bfNewBuffer(JbtAdtBitFile* f, void* buffer, size_t size) {
    if (!f || !buffer) return JBT_ERR_ASSERT;
    size_t offset = f->size - f->remaining;
    if (size < offset) return JBT_ERR_ASSERT;
    f->start = static_cast<uint8_t*>(buffer);
    f->current = f->start + offset;
    f->remaining = size - offset;
    f->size = size;
    return JBT_OK;
}

// used counts whole bytes only, so a writer flushes first. The buffer stays the caller's.
JbtResult JbtAdt_bfFree(JbtAdtBitFile* f, size_t* used) {
    if (!f) return JBT_ERR_ASSERT;
    if (used) *used = f->size - f->remaining;
    f->state->free(f);
    return JBT_OK;
}

}  // extern "C"
