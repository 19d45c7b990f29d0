// MD5 as RFC 1321 defines it, over the engine's context record. Exports QEngMD5Init,
// QEngMD5Update and QEngMD5Final.
#include <cstdint>
#include <cstring>

#include "core/byteorder.h"
#include "qeng_hash.h"

namespace imgforge {
namespace {

// n must be 1 to 31, since a shift by 32 is undefined; the table below holds 4 to 23. For example,
// rotl(0x80000001, 4) is 0x00000018.
constexpr std::uint32_t rotl(std::uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// RFC 1321 section 3.4: per-round shift amounts and the sine table T[i].
constexpr unsigned shifts[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr std::uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Mixes one 64-byte block into state. All sums are unsigned and wrap mod 2^32, as the algorithm
// needs.
void transform(std::uint32_t state[4], const unsigned char block[64]) {
    std::uint32_t x[16];
    for (unsigned i = 0; i < 16; ++i) x[i] = load_le32(block + 4 * i);  // words are little-endian
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (unsigned i = 0; i < 64; ++i) {
        // The round picks the mixing function and the order g in which the words are read: round 1
        // starts 1, 6, 11, round 2 starts 5, 8, 11 and round 3 starts 0, 7, 14. The factors 5, 3
        // and 7 are odd, so each round uses all 16 words once.
        const unsigned round = i / 16;
        std::uint32_t f;
        unsigned g;
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (b & d) | (c & ~d); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        // The four variables change roles at each step, so d is saved before it is overwritten,
        // and b must be computed while a still holds its old value.
        const std::uint32_t t = d;
        d = c;
        c = b;
        b = b + rotl(a + f + sines[i] + x[g], shifts[round][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace
}  // namespace imgforge

using namespace imgforge;

extern "C" {

IMGFORGE_API QEngMD5Context* QEngMD5Init(QEngMD5Context* context) {
    if (context == nullptr) return nullptr;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    // The message length in bits, low word first.
    context->count[0] = context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof context->buffer);
    return context;
}

IMGFORGE_API void QEngMD5Update(QEngMD5Context* context, const void* bytes, size_t count) {
    if (context == nullptr || bytes == nullptr || count == 0) return;
    const auto* in = static_cast<const unsigned char*>(bytes);
    std::uint64_t bits = (std::uint64_t(context->count[1]) << 32) | context->count[0];
    // The fill of the buffer is not stored but derived from the length before this call: after 70
    // bytes, 560 >> 3 is 70 and 70 & 63 is 6.
    std::size_t used = static_cast<std::size_t>((bits >> 3) & 63);
    bits += std::uint64_t(count) << 3;  // the length is kept mod 2^64 bits, as RFC 1321 says
    context->count[0] = static_cast<std::uint32_t>(bits);
    context->count[1] = static_cast<std::uint32_t>(bits >> 32);
    if (used > 0) {
        // With 60 bytes buffered and 10 coming in, 4 complete the block, which is transformed, and
        // the other 6 end up at the start of the buffer.
        const std::size_t take = count < 64 - used ? count : 64 - used;
        std::memcpy(context->buffer + used, in, take);
        in += take;
        count -= take;
        used += take;
        if (used < 64) return;
        transform(context->state, context->buffer);
    }
    for (; count >= 64; in += 64, count -= 64) transform(context->state, in);
    // Fewer than 64 bytes are left here and the buffer holds nothing pending, so they go to its
    // start.
    std::memcpy(context->buffer, in, count);
}

IMGFORGE_API void QEngMD5Final(unsigned char digest[16], QEngMD5Context* context) {
    if (digest == nullptr || context == nullptr) return;
    unsigned char length[8];
    // Saved before padding, because the updates below advance the count too.
    store_le32(length, context->count[0]);
    store_le32(length + 4, context->count[1]);
    const std::size_t used = (context->count[0] >> 3) & 63;
    // Pad with 0x80 and zeros to 56 mod 64, then the 64-bit length (RFC 1321 3.1, 3.2).
    static const unsigned char padding[64] = {0x80};
    // The padding is 1 to 64 bytes. With 3 bytes used it is 53, which makes 56, and the length
    // fills the block; with 56 used it is 64, and the length ends a second block.
    QEngMD5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    QEngMD5Update(context, length, 8);
    for (unsigned i = 0; i < 4; ++i) store_le32(digest + 4 * i, context->state[i]);
    // The context must go through QEngMD5Init before it is used again, since the starting state is
    // gone.
    std::memset(context, 0, sizeof *context);
}

}  // extern "C"
