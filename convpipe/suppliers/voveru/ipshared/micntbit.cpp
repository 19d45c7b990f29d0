// The bit counter: set bits of row segments, in a portable form over a table of byte counts
// and a 64-bit form over pairs of words, with a vector loop for the whole middle words
// where the processor has one (VPOPCNTQ over 64-byte blocks, else an AVX2 lookup). Both
// forms read each word of the segment once and nothing outside it.
#include "ipbitcount.h"

#include "i_utils.h"
#include "i_vector.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace {

using convpipe::ip::AllocSet;

inline int64_t table_word(const uint8_t* t, uint32_t w) {
    return int64_t{t[w & 0xFFu]} + t[(w >> 8) & 0xFFu] + t[(w >> 16) & 0xFFu] + t[w >> 24];
}

inline int64_t pop64(uint64_t v) { return __builtin_popcountll(v); }

#ifdef IP_X86_VECTORS
// Set bits of n whole 32-byte blocks: a nibble lookup per byte, summed by SAD into four
// 64-bit lanes (a lane gains at most 64 per block, so it cannot overflow).
__attribute__((target("avx2"))) int64_t blocks_avx2(const unsigned char* p, std::size_t n) {
    const __m256i lut = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1,
                                         1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m256i low = _mm256_set1_epi8(0x0F);
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i < n; ++i) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
        const __m256i lo = _mm256_shuffle_epi8(lut, _mm256_and_si256(v, low));
        const __m256i hi = _mm256_shuffle_epi8(lut, _mm256_and_si256(_mm256_srli_epi16(v, 4), low));
        acc = _mm256_add_epi64(acc, _mm256_sad_epu8(_mm256_add_epi8(lo, hi), _mm256_setzero_si256()));
    }
    alignas(32) uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
    return static_cast<int64_t>(lanes[0] + lanes[1] + lanes[2] + lanes[3]);
}

// Set bits of `bytes` bytes (a multiple of 4): VPOPCNTQ over whole 64-byte blocks, the
// remaining words by a masked load, which reads nothing past them.
__attribute__((target("avx512f,avx512vpopcntdq"))) int64_t bytes_vpopcnt(const unsigned char* p,
                                                                          std::size_t bytes) {
    __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 128 <= bytes; i += 128) {
        a0 = _mm512_add_epi64(a0, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i)));
        a1 = _mm512_add_epi64(a1, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i + 64)));
    }
    if (i + 64 <= bytes) {
        a0 = _mm512_add_epi64(a0, _mm512_popcnt_epi64(_mm512_loadu_si512(p + i)));
        i += 64;
    }
    if (i < bytes) {
        const auto words = static_cast<unsigned>((bytes - i) / 4);
        const __m512i v = _mm512_maskz_loadu_epi32(static_cast<__mmask16>((1u << words) - 1), p + i);
        a1 = _mm512_add_epi64(a1, _mm512_popcnt_epi64(v));
    }
    alignas(64) uint64_t lanes[8];
    _mm512_store_si512(lanes, _mm512_add_epi64(a0, a1));
    uint64_t sum = 0;
    for (const uint64_t l : lanes) sum += l;
    return static_cast<int64_t>(sum);
}

// Whether the VPOPCNTQ loop serves this process: 512-bit kernels are allowed (so the scalar
// and AVX2 overrides hold for it too) and the processor counts 64-bit lanes.
bool vpopcnt_usable() {
#if defined(__x86_64__)
    static const bool usable = convpipe::ip::avx512_allowed() && __builtin_cpu_supports("avx512f") &&
                               __builtin_cpu_supports("avx512vpopcntdq");
    return usable;
#else
    return false;
#endif
}
#endif

// Whole words [0, n) read as 64-bit pairs (the bit order inside a word does not change a
// count, so the pairs need no swapping).
int64_t middle64(const uint32_t* w, int32_t n) {
    const auto* p = reinterpret_cast<const unsigned char*>(w);
    std::size_t bytes = static_cast<std::size_t>(n) * 4, done = 0;
    int64_t sum = 0;
#ifdef IP_X86_VECTORS
    if (vpopcnt_usable()) return bytes ? bytes_vpopcnt(p, bytes) : 0;
    if (bytes >= 64 && convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2) {
        sum += blocks_avx2(p, bytes / 32);
        done = bytes / 32 * 32;
    }
#endif
    for (; done + 8 <= bytes; done += 8) {
        uint64_t v;
        std::memcpy(&v, p + done, 8);
        sum += pop64(v);
    }
    if (done < bytes) {
        uint32_t v;
        std::memcpy(&v, p + done, 4);
        sum += pop64(v);
    }
    return sum;
}

}  // namespace

extern "C" {

const uint8_t ipPopCountTable[256] = {
#define IP_B2(n) n, n + 1, n + 1, n + 2
#define IP_B4(n) IP_B2(n), IP_B2(n + 1), IP_B2(n + 1), IP_B2(n + 2)
#define IP_B6(n) IP_B4(n), IP_B4(n + 1), IP_B4(n + 1), IP_B4(n + 2)
    IP_B6(0), IP_B6(1), IP_B6(1), IP_B6(2)
#undef IP_B6
#undef IP_B4
#undef IP_B2
};

IPErrorCode ipBitCountQuery(IPWState*, const void* address, int32_t* steps, int32_t* pixelUnit,
                            int32_t* alignBytes, const void** out) {
    if (steps) *steps = 1;
    if (pixelUnit) *pixelUnit = 32;
    if (alignBytes) *alignBytes = 4;
    if (out) *out = address;
    return IPS_OK;
}

IPErrorCode ipBitCountCreate(IPWState* state, intptr_t, intptr_t, int32_t words,
                             uint32_t firstMask, uint32_t lastMask, BitCountContext** context) {
    if (!context) return IP_FAIL(state, IPW_NULL_POINTER);
    if (!state) return IP_FAIL(state, IPS_NO_MEMORY);
    auto* c = static_cast<BitCountContext*>(
        convpipe::ip::state_calloc(state, AllocSet::general, 1, sizeof(BitCountContext)));
    if (!c) return IP_FAIL(state, IPS_NO_MEMORY);
    c->firstMask = firstMask;
    c->lastMask = lastMask;
    c->words = words;
    std::memcpy(c->table, ipPopCountTable, sizeof c->table);
    *context = c;
    return IPS_OK;
}

IPErrorCode ipBitCountFree(IPWState* state, BitCountContext** context) {
    if (!context || !*context) return IPS_OK;
    convpipe::ip::state_free(state, AllocSet::general, *context);
    *context = nullptr;
    return IPS_OK;
}

IPErrorCode ipBitCountRow(IPWState* state, const uint32_t* segment, int32_t words,
                          uint32_t firstMask, uint32_t lastMask, const uint8_t* table,
                          int64_t* count) {
    if (!count) return IP_FAIL(state, IPW_NULL_POINTER);
    // A word count below 1 names no word: reading "the last word" would be before the
    // segment.
    if (words < 1) {
        *count = 0;
        return IPS_OK;
    }
    if (!segment) return IP_FAIL(state, IPW_NULL_POINTER);
    const uint8_t* t = table ? table : ipPopCountTable;
    const uint32_t last = segment[words - 1] & lastMask;
    if (words == 1) {
        *count = table_word(t, last & firstMask);
        return IPS_OK;
    }
    int64_t sum = table_word(t, last) + table_word(t, segment[0] & firstMask);
    if (t[0] == 0) {
        // A blank word adds nothing under such a table, and most words of a page's mask are
        // blank.
        int32_t i = words - 2;
        for (; i >= 2; i -= 2) {
            const uint32_t a = segment[i], b = segment[i - 1];
            if ((a | b) != 0) sum += table_word(t, a) + table_word(t, b);
        }
        if (i == 1) sum += table_word(t, segment[1]);
    } else {
        for (int32_t i = words - 2; i >= 1; --i) sum += table_word(t, segment[i]);
    }
    *count = sum;
    return IPS_OK;
}

IPErrorCode ipBitCountRow64(IPWState* state, const uint32_t* segment, int32_t words,
                            uint32_t firstMask, uint32_t lastMask, int64_t* count) {
    if (!count) return IP_FAIL(state, IPW_NULL_POINTER);
    if (words < 1) {
        *count = 0;
        return IPS_OK;
    }
    if (!segment) return IP_FAIL(state, IPW_NULL_POINTER);
    const uint32_t last = segment[words - 1] & lastMask;
    if (words == 1) {
        *count = pop64(last & firstMask);
        return IPS_OK;
    }
    *count = pop64(segment[0] & firstMask) + middle64(segment + 1, words - 2) + pop64(last);
    return IPS_OK;
}

IPErrorCode ipBitCountSegment(IPWState* state, const uint32_t* segment,
                              const BitCountContext* context, int64_t* count) {
    if (!context) return IP_FAIL(state, IPW_NULL_POINTER);
    return ipBitCountRow(state, segment, context->words, context->firstMask,
                         context->lastMask, context->table, count);
}

IPErrorCode ipBitCountSegment2(IPWState* state, const uint32_t* segment,
                               const BitCountContext* context, int64_t* count) {
    if (!context) return IP_FAIL(state, IPW_NULL_POINTER);
    return ipBitCountRow64(state, segment, context->words, context->firstMask,
                           context->lastMask, count);
}

}  // extern "C"
