// Byte order of raster words and the interleave of three 8-bit planes with one 24-bit row.
#include "ip_byteorder.h"

#include "ipband.h"
#include "iprunlist.h"
#include "ip_rasterop.h"

#include "i_utils.h"

#include <cstdlib>
#include <cstring>

namespace {


// Reverses the bytes of 32-bit raster words, optionally inverting them, and converts rows between
// three 8-bit planes and packed three-byte pixels. Plane rows keep the first pixel of each word in
// its top byte, so plane code works on whole words or through plane_byte. The selectors hand out a
// row routine as a pointer, and the raster and band drivers then call such a routine once per row.
// Two further routines pack 8-bit pixels to 4 bits, in plain or word-swapped byte order.
uint32_t load(const void* p, intptr_t i) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(p) + 4 * i, 4);
    return v;
}
void store(void* p, intptr_t i, uint32_t v) { std::memcpy(static_cast<uint8_t*>(p) + 4 * i, &v, 4); }

// Moves each byte to its mirrored place with masks and shifts alone: 0x11223344 becomes
// 0x44332211.
uint32_t swap_bytewise(uint32_t v) {
    return (v & 0xFFu) << 24 | (v & 0xFF00u) << 8 | (v >> 8 & 0xFF00u) | v >> 24;
}

// Each word is loaded completely before its result is stored, so src and dst may be the same row;
// ipSwapBandRows depends on that.
template <bool Invert>
void swap_386(const void* src, void* dst, intptr_t count) {
    for (intptr_t i = 0; i < count; ++i) {
        const uint32_t v = swap_bytewise(load(src, i));
        store(dst, i, Invert ? ~v : v);
    }
}

template <bool Invert>
void swap_bswap(const void* src, void* dst, intptr_t count) {
    intptr_t i = 0;
    // Eight words per pass, then the rest one by one.
    for (; i + 8 <= count; i += 8) {
        // The local copy takes all eight words before any is written back, which keeps in-place
        // conversion correct and puts no alignment demand on src or dst.
        uint32_t w[8];
        std::memcpy(w, static_cast<const uint8_t*>(src) + 4 * i, sizeof w);
        for (uint32_t& v : w) v = Invert ? ~__builtin_bswap32(v) : __builtin_bswap32(v);
        std::memcpy(static_cast<uint8_t*>(dst) + 4 * i, w, sizeof w);
    }
    // At most seven words are left here; a count of zero or less skips both loops.
    for (; i < count; ++i) {
        const uint32_t v = __builtin_bswap32(load(src, i));
        store(dst, i, Invert ? ~v : v);
    }
}

// Pixel i of a plane row lives at byte i ^ 3, the top byte of a little-endian word coming first:
// pixel 0 is byte 3, pixel 5 is byte 6. A row must therefore be backed by whole words, since a
// fifth pixel already touches byte 7.
uint8_t& plane_byte(void* row, intptr_t i) { return static_cast<uint8_t*>(row)[i ^ 3]; }

uint8_t* advance(void* p, intptr_t bytes) { return static_cast<uint8_t*>(p) + bytes; }

}  // namespace

extern "C" {

void ipSwapWordBytes386(IPWState*, const void* src, void* dst, intptr_t count) {
    swap_386<false>(src, dst, count);
}
void ipSwapInvertWordBytes386(IPWState*, const void* src, void* dst, intptr_t count) {
    swap_386<true>(src, dst, count);
}
void ipSwapWordBytesBswap(IPWState*, const void* src, void* dst, intptr_t count) {
    swap_bswap<false>(src, dst, count);
}
void ipSwapInvertWordBytesBswap(IPWState*, const void* src, void* dst, intptr_t count) {
    swap_bswap<true>(src, dst, count);
}

// memmove lets the two rows overlap; a count of zero or less copies nothing.
void ipCopyWords(IPWState*, const void* src, void* dst, intptr_t count) {
    if (count > 0) std::memmove(dst, src, static_cast<std::size_t>(count) * 4);
}

// Treats the words as a one-row, one-bit raster and lets the raster operation write the complement
// of the source.
void ipCopyWordsInverted(IPWState* st, const void* src, void* dst, intptr_t count) {
    // The bit count has to fit in int32_t, so more than 67108863 words, like a count of zero or
    // less, returns with dst untouched.
    if (count <= 0 || count > INT32_MAX / 32) return;
    const auto bits = static_cast<int32_t>(count * 32);
    ipRasterOp(st, dst, bits, 1, 0, 0, 0, 0, bits, 1, 1, bits / 8,
               RASTEROP_NOT_SRC | RASTEROP_NOCLIP, src, bits, 1, 0, 0, 0, 0, 1, bits / 8);
}

// The packed pixel is stored as C, B, A, so planeC supplies byte 0 and planeA byte 2.
void ipInterleave3Row(IPWState*, void* interleaved, void* planeA, void* planeB, void* planeC,
                      intptr_t pixels) {
    auto* out = static_cast<uint8_t*>(interleaved);
    intptr_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        const uint32_t a = load(planeA, i / 4), b = load(planeB, i / 4), c = load(planeC, i / 4);
        for (int k = 0; k < 4; ++k) {
            // Pixel k of the group sits k bytes below the top of the word: shifts 24, 16, 8, 0.
            const unsigned shift = 24u - 8u * static_cast<unsigned>(k);
            out[3 * (i + k)] = static_cast<uint8_t>(c >> shift);
            out[3 * (i + k) + 1] = static_cast<uint8_t>(b >> shift);
            out[3 * (i + k) + 2] = static_cast<uint8_t>(a >> shift);
        }
    }
    // The last one to three pixels go byte by byte; plane_byte gives them the same places as the
    // shifts above.
    for (; i < pixels; ++i) {
        out[3 * i] = plane_byte(planeC, i);
        out[3 * i + 1] = plane_byte(planeB, i);
        out[3 * i + 2] = plane_byte(planeA, i);
    }
}

// Inverse of ipInterleave3Row, with the same plane order and loop split.
void ipDeinterleave3Row(IPWState*, void* interleaved, void* planeA, void* planeB, void* planeC,
                        intptr_t pixels) {
    const auto* in = static_cast<const uint8_t*>(interleaved);
    intptr_t i = 0;
    for (; i + 4 <= pixels; i += 4) {
        uint32_t a = 0, b = 0, c = 0;
        for (int k = 0; k < 4; ++k) {
            const unsigned shift = 24u - 8u * static_cast<unsigned>(k);
            c |= uint32_t{in[3 * (i + k)]} << shift;
            b |= uint32_t{in[3 * (i + k) + 1]} << shift;
            a |= uint32_t{in[3 * (i + k) + 2]} << shift;
        }
        store(planeA, i / 4, a);
        store(planeB, i / 4, b);
        store(planeC, i / 4, c);
    }
    // Writing single bytes here leaves the unused bytes of the last plane word as they were,
    // whereas a full store would overwrite them.
    for (; i < pixels; ++i) {
        plane_byte(planeC, i) = in[3 * i];
        plane_byte(planeB, i) = in[3 * i + 1];
        plane_byte(planeA, i) = in[3 * i + 2];
    }
}

// Class 3 gets the shift-and-mask routines and every other class the byte-swap ones; both give the
// same words. A null routine pointer is accepted and nothing is selected.
IPErrorCode ipSelectWordSwapper(IPWState* st, int32_t invert, intptr_t, IPWordRoutine* routine) {
    if (!routine) return IPS_OK;
    int cls = 0;
    ipGetProcessorClass(st, &cls);
    if (cls == 3) *routine = invert ? ipSwapInvertWordBytes386 : ipSwapWordBytes386;
    else *routine = invert ? ipSwapInvertWordBytesBswap : ipSwapWordBytesBswap;
    return IPS_OK;
}

// Only the output pointer for the requested kind is needed and written. The word routines take no
// account of direction, and the plane routines take none of invert.
IPErrorCode ipGetRowConverter(IPWState* st, int32_t invert, int32_t direction, int32_t planar,
                              IPWordRoutine* word, IPPlaneRoutine* plane) {
    if (!planar) {
        if (!word) return IP_FAIL(st, IPS_BAD_PARAMETER);
        return ipSelectWordSwapper(st, invert, 0, word);
    }
    if (!plane) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *plane = direction ? ipInterleave3Row : ipDeinterleave3Row;
    return IPS_OK;
}

// Band callback: userData carries the word routine itself, cast to a pointer, and each row is
// converted in place.
IPErrorCode ipSwapBandRows(IPWState* st, void* records, intptr_t, intptr_t, void* userData) {
    const auto* r = static_cast<const BandRecord*>(records);
    auto routine = reinterpret_cast<IPWordRoutine>(userData);
    // Rounds up to whole words, so 33 bits convert two words; the padding up to the word boundary
    // must belong to the row.
    const intptr_t words = (r->widthBits + 31) / 32;
    auto* row = static_cast<uint8_t*>(r->data);
    for (intptr_t y = 0; y < r->rows; ++y, row += r->stride) routine(st, row, row, words);
    return IPS_OK;
}

IPErrorCode ipSwapRasterBytes(IPWState* st, void* data, int32_t stride, int32_t width,
                              int32_t rows, int32_t depth) {
    if (stride < 0 || width < 0 || rows < 0 || depth < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    IPWordRoutine routine = nullptr;
    ipSelectWordSwapper(st, 0, 0, &routine);
    // Widened before multiplying so that a large width times depth does not overflow 32 bits.
    const intptr_t bits = intptr_t{width} * depth;
    BandRequest q{4, 32, 0, 0, bits, (bits + 7) / 8, 1, 1, 0, 0, rows, rows, data, stride, 1, 1, 0};
    BandDescriptor d{};
    if (const IPErrorCode rc = ipSetupBands(st, &q, &d, 1)) return IP_FAIL(st, rc);
    // The band record, 32-byte aligned inside a block of set 0.
    convpipe::ip::state_ptr<uint8_t> block(
        static_cast<uint8_t*>(convpipe::ip::state_malloc(st, convpipe::ip::AllocSet::general,
                                                         sizeof(BandRecord) + 32)),
        {st, convpipe::ip::AllocSet::general});
    if (!block) return IP_FAIL(st, IPS_NO_MEMORY);
    const auto addr = reinterpret_cast<uintptr_t>(block.get());
    // Steps up to the next multiple of 32: an address with remainder 5 moves 27 bytes, an aligned
    // one moves none. The 32 extra bytes allocated above cover the largest step, 31.
    auto* record = reinterpret_cast<BandRecord*>(block.get() + ((32 - addr % 32) % 32));
    void* cache = nullptr;
    if (ipGetBandCache(st, &cache) != 0 || !cache) return IP_FAIL(st, IPW_NULL_POINTER);
    // The result is held rather than returned at once, so the cache is released after a failed run
    // too.
    const IPErrorCode rc = ipRunBands(
        st, &d, cache, 1, record,
        [](IPWState* s, BandRecord* recs, intptr_t spare, intptr_t band, void* user) {
            return ipSwapBandRows(s, recs, spare, band, user);
        },
        reinterpret_cast<void*>(routine));
    ipReleaseBandCache(st, cache);
    if (rc) return IP_FAIL(st, rc);
    return IPS_OK;
}

// Positive rows pair the first buffer row with the last raster row, turning the image upside down;
// negative rows keep the order. With rows = 3, buffer row 0 meets raster row 2. Direction 0 writes
// the raster, any other value writes the buffer.
IPErrorCode ipSwapRasterRows(IPWState* st, void* buffer, void* raster, int32_t rows,
                             int32_t invert, int32_t bufferRowBytes, int32_t rasterStride,
                             int32_t direction) {
    if (rows == 0 || bufferRowBytes < 4) return IPS_OK;
    IPWordRoutine routine = nullptr;
    ipSelectWordSwapper(st, invert, 0, &routine);
    const int64_t n = std::llabs(int64_t{rows});
    // Only whole words are converted: a 10-byte row gives two words and its last two bytes are not
    // touched.
    const intptr_t words = bufferRowBytes / 4;
    for (int64_t i = 0; i < n; ++i) {
        uint8_t* b = advance(buffer, static_cast<intptr_t>(i * bufferRowBytes));
        uint8_t* r = advance(raster, static_cast<intptr_t>((rows > 0 ? n - 1 - i : i) * rasterStride));
        if (direction == 0) routine(st, b, r, words);
        else routine(st, r, b, words);
    }
    return IPS_OK;
}

// Follows the row-order rule of ipSwapRasterRows, applied to the planes, while the interleaved
// rows run forward. The three planes share one stride, so a single offset serves them all.
IPErrorCode ipConvertPlanarRows(IPWState* st, void* interleaved, void* planeA, void* planeB,
                                void* planeC, int32_t rows, int32_t pixels,
                                int32_t interleavedRowBytes, int32_t planeStride,
                                int32_t toInterleaved) {
    const IPPlaneRoutine routine = toInterleaved ? ipInterleave3Row : ipDeinterleave3Row;
    const int64_t n = std::llabs(int64_t{rows});
    for (int64_t i = 0; i < n; ++i) {
        const auto p = static_cast<intptr_t>((rows > 0 ? n - 1 - i : i) * planeStride);
        routine(st, advance(interleaved, static_cast<intptr_t>(i * interleavedRowBytes)),
                advance(planeA, p), advance(planeB, p), advance(planeC, p), pixels);
    }
    return IPS_OK;
}

}  // extern "C"

extern "C" {

// Keeps the high nibble of each byte, first pixel on the left: 0xAB, 0xCD pack to 0xAC. Writes
// stay at or behind the reads, so packing in place works.
void ipPackBytesToNibbles(IPWState*, const void* src, void* dst, intptr_t pixels) {
    const auto* s = static_cast<const uint8_t*>(src);
    auto* d = static_cast<uint8_t*>(dst);
    intptr_t i = 0;
    for (; i + 1 < pixels; i += 2) d[i / 2] = uint8_t((s[i] & 0xF0u) | (s[i + 1] >> 4));
    // An odd last pixel fills the high nibble and preserves the low nibble already in dst.
    if (i < pixels) d[i / 2] = uint8_t((s[i] & 0xF0u) | (d[i / 2] & 0x0Fu));
}

// Unlike the plain version, src and dst must be separate: the first pair is written to byte 3,
// which is not read until the second pair.
void ipPackBytesToNibblesSwapped(IPWState*, const void* src, void* dst, intptr_t pixels) {
    const auto* s = static_cast<const uint8_t*>(src);
    intptr_t i = 0;
    for (; i + 1 < pixels; i += 2) plane_byte(dst, i / 2) = uint8_t((s[i] & 0xF0u) | (s[i + 1] >> 4));
    // Here an odd last pixel clears the low nibble instead of keeping it.
    if (i < pixels) plane_byte(dst, i / 2) = uint8_t(s[i] & 0xF0u);
}

}  // extern "C"
