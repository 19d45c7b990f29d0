// Bilevel doubling by 3 x 3 templates: each source pixel becomes the 2 x 2 block that a
// caller's 512-entry table gives for its neighbourhood. The context turns the table into
// 4096 pair entries, one per 4 x 3 group of pixels (two neighbouring windows), so that one
// byte look-up gives the eight output pixels of two source pixels.
#include "ipresconv.h"

#include "ipshared/i_utils.h"

struct DoublingContext {
    int32_t width;
    int32_t srcStride, dstStride;
    uint32_t lastMask;  // keeps the valid pixels of an output row's last word
    uint8_t pairs[4096];
};

namespace {

using convpipe::ip::AllocSet;

// Pixels -1 .. 32 of a word with its neighbours: pixel p at bit 32 - p.
inline uint64_t window_bits(uint32_t prev, uint32_t cur, uint32_t next) {
    return uint64_t{prev & 1u} << 33 | uint64_t{cur} << 1 | (next >> 31);
}

}  // namespace

extern "C" {

IPErrorCode ipResampleBinaryQuery(IPWState* st, const void* src_row, const void* dst_row,
                                  int32_t factor, int32_t src_stride, int32_t dst_stride,
                                  int32_t* src_rows, int32_t* context_rows, int32_t* dst_rows,
                                  int32_t* src_pixels, int32_t* context_bits,
                                  int32_t* dst_bits) {
    if (factor != 2 || reinterpret_cast<uintptr_t>(src_row) % 4 != 0 ||
        reinterpret_cast<uintptr_t>(dst_row) % 4 != 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (src_stride % 4 != 0 || dst_stride % 4 != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
    if (!src_rows || !context_rows || !dst_rows || !src_pixels || !context_bits || !dst_bits)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    *src_rows = 1;
    *context_rows = 2;
    *dst_rows = 2;
    *src_pixels = 32;
    *context_bits = 64;
    *dst_bits = 64;
    return IPS_OK;
}

IPErrorCode ipResampleBinaryCreate(IPWState* st, int32_t factor, int32_t src_stride,
                                   int32_t dst_stride, int32_t width, const uint8_t* table,
                                   int32_t window_w, int32_t window_h, DoublingContext** slot) {
    if (factor != 2) return IP_FAIL(st, IPW_BAD_REDUCTION);
    if (window_w != 3 || window_h != 3 || width < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (src_stride % 4 != 0 || dst_stride % 4 != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
    if (!table || !slot) return IP_FAIL(st, IPW_NULL_POINTER);
    auto ctx = convpipe::ip::state_alloc_zeroed<DoublingContext>(st, AllocSet::general);
    if (!ctx) return IP_FAIL(st, IPS_NO_MEMORY);
    ctx->width = width;
    ctx->srcStride = src_stride;
    ctx->dstStride = dst_stride;
    const unsigned spare = static_cast<unsigned>(-2 * int64_t{width} & 31);
    ctx->lastMask = 0xFFFFFFFFu << spare;
    for (unsigned code = 0; code < 4096; ++code) {
        // Row nibbles: columns x-1 .. x+2, leftmost highest; left window bits 3..1, right 2..0.
        const unsigned t = code >> 8 & 15u, m = code >> 4 & 15u, b = code & 15u;
        const unsigned left = (t >> 1) << 6 | (m >> 1) << 3 | (b >> 1);
        const unsigned right = (t & 7u) << 6 | (m & 7u) << 3 | (b & 7u);
        const unsigned a = table[left] & 15u, c = table[right] & 15u;
        ctx->pairs[code] = static_cast<uint8_t>((a >> 2) << 6 | (c >> 2) << 4 | (a & 3u) << 2 | (c & 3u));
    }
    *slot = ctx.release();
    return IPS_OK;
}

IPErrorCode ipResampleBinaryRow(IPWState*, const void* src, void* dst_row,
                                const DoublingContext* c) {
    const auto* above = static_cast<const uint32_t*>(src);
    const auto* own = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(src) + c->srcStride);
    const auto* below = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(src) +
                                                          2 * int64_t{c->srcStride});
    auto* up = static_cast<uint32_t*>(dst_row);
    auto* low = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dst_row) + c->dstStride);
    const int64_t words = (int64_t{c->width} + 31) / 32;
    // Word k of the image is word k + 1 from src: word 0 is the left frame's last word.
    for (int64_t k = 0; k < words; ++k) {
        const uint32_t pa = above[k], ca = above[k + 1], na = above[k + 2];
        const uint32_t po = own[k], co = own[k + 1], no = own[k + 2];
        const uint32_t pb = below[k], cb = below[k + 1], nb = below[k + 2];
        if (((pa | po | pb) & 1u) == 0 && (ca | co | cb | na | no | nb) == 0) {
            up[2 * k] = up[2 * k + 1] = low[2 * k] = low[2 * k + 1] = 0;
            continue;
        }
        const uint64_t wa = window_bits(pa, ca, na), wo = window_bits(po, co, no),
                       wb = window_bits(pb, cb, nb);
        uint32_t out_up[2] = {0, 0}, out_low[2] = {0, 0};
        for (unsigned x = 0; x < 32; x += 2) {
            const unsigned sh = 30 - x;
            const auto code = static_cast<unsigned>((wa >> sh & 15u) << 8 | (wo >> sh & 15u) << 4 |
                                                    (wb >> sh & 15u));
            const unsigned e = c->pairs[code];
            const unsigned half = x / 16, pos = 28 - 4 * ((x % 16) / 2);
            out_up[half] |= (e >> 4) << pos;
            out_low[half] |= (e & 15u) << pos;
        }
        up[2 * k] = out_up[0];
        up[2 * k + 1] = out_up[1];
        low[2 * k] = out_low[0];
        low[2 * k + 1] = out_low[1];
    }
    if (c->width > 0) {
        const int64_t last = (2 * int64_t{c->width} - 1) / 32;
        up[last] &= c->lastMask;
        low[last] &= c->lastMask;
    }
    return IPS_OK;
}

IPErrorCode ipResampleBinaryFree(IPWState* st, DoublingContext** slot) {
    if (!slot || !*slot) return IPS_OK;
    convpipe::ip::state_free(st, AllocSet::general, *slot);
    *slot = nullptr;
    return IPS_OK;
}

}  // extern "C"
