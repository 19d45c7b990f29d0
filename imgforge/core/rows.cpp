// Runs of bits in packed rows, and the byte row copy (see rows.h).
//
// Every run goes through over_run, which walks the destination: the partial byte the run
// starts in, then eight whole bytes a step, then whole bytes, then the partial byte it
// ends in. For each piece it hands the combiner the destination's old bits as the top of
// a 64-bit word, the bits of that word the run covers, and which run bits land there; the
// combiner fetches those run bits from its sources. A fetch reads only the bytes that hold
// the bits asked for, so nothing outside a run is read either.
#include "core/rows.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/byteorder.h"
#include "ipshared/i_vector.h"

namespace imgforge {
namespace {

using RowCopy = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);

void copy_plain(std::uint8_t* d, const std::uint8_t* s, std::size_t n) { std::memcpy(d, s, n); }

#if defined(__x86_64__)
// Forward in 32-byte loads and stores, four a step; the last store ends on the row's last
// byte, overlapping the one before. From 64 bytes on, the stores lie on 32-byte
// boundaries after one unaligned head (rewritten in part by the first aligned store): a
// row at any offset, as a shifted one, otherwise splits a cache line every other store.
// Below 32 bytes the C library's copy takes no string move.
__attribute__((target("avx2"))) void copy_avx2(std::uint8_t* d, const std::uint8_t* s, std::size_t n) {
    if (n < 32) {
        std::memcpy(d, s, n);
        return;
    }
    const __m256i last = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32));
    const std::size_t head = n >= 64 ? (32 - (reinterpret_cast<std::uintptr_t>(d) & 31)) & 31 : 0;
    if (head != 0)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    const auto* from = reinterpret_cast<const __m256i*>(s + head);
    auto* to = reinterpret_cast<__m256i*>(d + head);
    const std::size_t steps = (n - head) / 32;
    std::size_t i = 0;
    for (; i + 4 <= steps; i += 4) {
        const __m256i a = _mm256_loadu_si256(from + i), b = _mm256_loadu_si256(from + i + 1);
        const __m256i c = _mm256_loadu_si256(from + i + 2), e = _mm256_loadu_si256(from + i + 3);
        _mm256_storeu_si256(to + i, a);
        _mm256_storeu_si256(to + i + 1, b);
        _mm256_storeu_si256(to + i + 2, c);
        _mm256_storeu_si256(to + i + 3, e);
    }
    for (; i < steps; ++i) _mm256_storeu_si256(to + i, _mm256_loadu_si256(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32), last);
}
#endif

RowCopy row_copy() {
#if defined(__x86_64__)
    if (convpipe::ip::kernel_unit() != convpipe::ip::KernelUnit::scalar) return copy_avx2;
#endif
    return copy_plain;
}

constexpr std::uint64_t all_bits = ~std::uint64_t{0};

// The top len bits (1 to 64) of a word.
inline std::uint64_t top_bits(unsigned len) { return len == 64 ? all_bits : ~(all_bits >> len); }

// The len bits (1 to 64) of p from bit at, in the top bits of the result, the rest zero.
// They span at most nine bytes, and exactly those are read.
inline std::uint64_t fetch(const std::uint8_t* p, std::size_t at, unsigned len) {
    const std::uint8_t* b = p + (at >> 3);
    const unsigned shift = unsigned(at & 7);
    const unsigned bytes = (shift + len + 7) >> 3;
    std::uint64_t v;
    if (bytes >= 8) {
        v = load_be64(b) << shift;
        // Nine bytes only when shift > 0, so the shift below is 1 to 7.
        if (bytes == 9) v |= std::uint64_t(b[8]) >> (8 - shift);
    } else {
        v = 0;
        for (unsigned i = 0; i < bytes; ++i) v |= std::uint64_t(b[i]) << (56 - 8 * i);
        v <<= shift;
    }
    return v & top_bits(len);
}

// A source of run bits: the bits of run bit k onwards, placed where the destination piece
// has them (shift bits down from its top).
struct Bits {
    const std::uint8_t* p;
    std::size_t at;
    std::uint64_t operator()(std::size_t k, unsigned len, unsigned shift) const {
        return fetch(p, at + k, len) >> shift;
    }
};

// Calls combine(old, write, bits) for each piece of dst that the run covers, with old the
// piece's bits at the top of a word, write the run's bits of it and bits the run bits'
// source (called as bits(k, len, shift)), and stores what it returns.
template <class Combine>
void over_run(std::uint8_t* dst, std::size_t dst_bit, std::size_t bits, Combine combine) {
    if (bits == 0) return;
    std::uint8_t* d = dst + (dst_bit >> 3);
    std::size_t k = 0;
    auto byte_piece = [&](unsigned len, unsigned shift) {
        const std::uint64_t write = top_bits(len) >> shift;
        *d = std::uint8_t(combine(std::uint64_t(*d) << 56, write, k, len, shift) >> 56);
        ++d;
        k += len;
    };
    if (const unsigned lead = unsigned(dst_bit & 7); lead != 0)
        byte_piece(unsigned(std::min<std::size_t>(8 - lead, bits)), lead);
    for (; bits - k >= 64; k += 64, d += 8) store_be64(d, combine(load_be64(d), all_bits, k, 64, 0));
    while (bits - k >= 8) byte_piece(8, 0);
    if (k < bits) byte_piece(unsigned(bits - k), 0);
}

}  // namespace

void copy_row_bytes(void* dst, const void* src, std::size_t bytes) {
    static const RowCopy copy = row_copy();
    copy(static_cast<std::uint8_t*>(dst), static_cast<const std::uint8_t*>(src), bytes);
}

void copy_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                  std::size_t dst_bit, std::size_t bits) {
    if (((src_bit ^ dst_bit) & 7) == 0 && bits >= 128) {
        // Same offset within the byte: after the first partial byte, whole bytes move as
        // a block.
        const std::size_t head = (8 - (dst_bit & 7)) & 7;
        copy_bit_run(src, src_bit, dst, dst_bit, head);
        const std::size_t whole = (bits - head) / 8;
        std::memcpy(dst + (dst_bit + head) / 8, src + (src_bit + head) / 8, whole);
        const std::size_t done = head + 8 * whole;
        copy_bit_run(src, src_bit + done, dst, dst_bit + done, bits - done);
        return;
    }
    const Bits s{src, src_bit};
    over_run(dst, dst_bit, bits,
             [&](std::uint64_t old, std::uint64_t write, std::size_t k, unsigned len, unsigned shift) {
                 return (old & ~write) | s(k, len, shift);
             });
}

void copy_bit_run_to_row(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                         std::size_t bits) {
    if (bits % 8 != 0) dst[bits / 8] = 0;
    copy_bit_run(src, src_bit, dst, 0, bits);
}

void copy_bit_run_where(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                        std::size_t dst_bit, std::size_t bits, const std::uint8_t* mask,
                        std::size_t mask_bit) {
    if (mask == nullptr) return copy_bit_run(src, src_bit, dst, dst_bit, bits);
    const Bits s{src, src_bit}, m{mask, mask_bit};
    over_run(dst, dst_bit, bits,
             [&](std::uint64_t old, std::uint64_t, std::size_t k, unsigned len, unsigned shift) {
                 const std::uint64_t on = m(k, len, shift);
                 return (old & ~on) | (s(k, len, shift) & on);
             });
}

void and_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                 std::size_t dst_bit, std::size_t bits) {
    const Bits s{src, src_bit};
    over_run(dst, dst_bit, bits,
             [&](std::uint64_t old, std::uint64_t write, std::size_t k, unsigned len, unsigned shift) {
                 return old & (s(k, len, shift) | ~write);
             });
}

void or_bit_run(const std::uint8_t* src, std::size_t src_bit, std::uint8_t* dst,
                std::size_t dst_bit, std::size_t bits) {
    const Bits s{src, src_bit};
    over_run(dst, dst_bit, bits,
             [&](std::uint64_t old, std::uint64_t, std::size_t k, unsigned len, unsigned shift) {
                 return old | s(k, len, shift);
             });
}

void fill_bit_run(std::uint8_t* dst, std::size_t dst_bit, std::size_t bits, bool value) {
    over_run(dst, dst_bit, bits, [&](std::uint64_t old, std::uint64_t write, std::size_t, unsigned, unsigned) {
        return value ? old | write : old & ~write;
    });
}

}  // namespace imgforge
