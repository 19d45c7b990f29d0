// Replication by 2, 4, 8 and 16: one table look-up per source byte (two per word at factor
// 2). A row is made once and copied into the other factor rows while in cache; the masking
// forms AND each word into all factor rows as it is made.
#include "ipexpand.h"
#include "ipexptable.h"

#include "ipshared/i_expand.h"
#include "ipshared/i_utils.h"

#include <cstddef>
#include <cstring>

namespace convpipe::ip::expand {

namespace {

// The output words of one source row, handed to `emit` in order until `words` are out.
template <int Factor, class Emit>
inline void row_words(const uint32_t* src, const void* table, int64_t words, Emit emit) {
    // The word count is tested before each emit, so the walk can stop inside a source word: 40
    // bits at factor 2 need (80 + 31) / 32 = 3 words, two from the first source word and one from
    // the second. Source is still read 32 bits at a time, so a row must be readable up to the end
    // of its last word.
    int64_t j = 0;
    if constexpr (Factor == 2) {
        const auto* t = static_cast<const uint16_t*>(table);
        for (; j < words; ++src) {
            const uint32_t w = *src;
            // Bytes are taken from the top of the word down, so the most significant byte comes
            // out first. Widening to uint32_t before the shift keeps an entry of 0x8000 or more
            // out of the sign bit of int.
            emit(j++, uint32_t{t[w >> 24]} << 16 | t[(w >> 16) & 0xff]);
            if (j < words) emit(j++, uint32_t{t[(w >> 8) & 0xff]} << 16 | t[w & 0xff]);
        }
    } else {
        const auto* t = static_cast<const uint32_t*>(table);
        constexpr int per_byte = Factor / 4;  // output words per source byte
        for (; j < words; ++src) {
            const uint32_t w = *src;
            for (int k = 0; k < 4 && j < words; ++k) {
                const uint32_t b = (w >> (24 - 8 * k)) & 0xff;
                // The table is per_byte blocks of 256 entries, and the highest block holds a
                // byte's first output word. With 20 bits at factor 8, 5 words are due: two each
                // from the first two bytes, then only entry 256 + b of the third.
                for (int s = per_byte - 1; s >= 0 && j < words; --s) emit(j++, t[s * 256 + b]);
            }
        }
    }
}

}  // namespace

// The table must be the one built for this Factor, since row_words reads it as 16-bit entries at
// factor 2 and as 32-bit entries otherwise. Strides are in bytes, and out_rows is separate from
// Factor so that a caller can enlarge across only.
template <int Factor, bool And>
void rows(const void* src, int32_t src_stride, void* dst, int32_t dst_stride, int64_t bits,
          int32_t rows, int32_t out_rows, const void* table) {
    // Rounded up to whole words, so bits between the scaled width and the next word boundary are
    // written (or ANDed) too, from the source bits that follow the row's last pixel.
    const int64_t words = (Factor * bits + 31) / 32;
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    // The destination moves down out_rows rows for each source row; the product is taken in
    // intptr_t so that it cannot overflow 32 bits.
    for (int32_t y = 0; y < rows; ++y, s += src_stride, d += intptr_t{dst_stride} * out_rows) {
        auto* out = reinterpret_cast<uint32_t*>(d);
        const auto* in = reinterpret_cast<const uint32_t*>(s);
        if constexpr (And) {
            // Stepping a word pointer by dst_stride / 4 needs a destination stride that is a
            // multiple of 4.
            row_words<Factor>(in, table, words, [&](int64_t j, uint32_t v) {
                uint32_t* p = out + j;
                for (int32_t r = 0; r < out_rows; ++r, p += dst_stride / 4) *p &= v;
            });
        } else {
            // The first row from the table, the others copied from it while it is in cache.
            row_words<Factor>(in, table, words, [out](int64_t j, uint32_t v) { out[j] = v; });
            for (int32_t r = 1; r < out_rows; ++r)
                std::memcpy(d + intptr_t{r} * dst_stride, out, static_cast<std::size_t>(words) * 4);
        }
    }
}

// The template body is visible only here, so other files link against these instantiations. Factor
// 16 has no masking one; a new combination must be added to this list.
template void rows<2, false>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<4, false>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<8, false>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<16, false>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<2, true>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<4, true>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);
template void rows<8, true>(const void*, int32_t, void*, int32_t, int64_t, int32_t, int32_t, const void*);

unsigned char* image_start(const void* framed, int32_t stride, int32_t depth) {
    // 32 pixels of depth bits are 4 * depth bytes: at depth 8 the image begins 32 bytes into the
    // row. The const is cast away so that one helper serves source and destination.
    return static_cast<unsigned char*>(const_cast<void*>(framed)) + 32 * intptr_t{stride} +
           4 * depth;
}

}  // namespace convpipe::ip::expand

namespace {

using namespace convpipe::ip::expand;

template <int Factor>
IPErrorCode driver(IPWState* st, void* dst, int32_t dst_stride, const void* src, int32_t sfw,
                   int32_t sfh, int32_t depth, int32_t src_stride) {
    // When the table cannot be made, its error code is returned before any destination row is
    // touched.
    return with_table(st, Factor, depth, [&](const void* table) {
        // The frame takes 32 pixels on each side, hence the 64. A source 164 pixels wide at depth
        // 8 has 100 * 8 = 800 image bits, which factor 2 turns into 50 words a row.
        rows<Factor, false>(image_start(src, src_stride, depth), src_stride,
                            image_start(dst, dst_stride, depth), dst_stride,
                            int64_t{depth} * (sfw - 64), sfh - 64, Factor, table);
    });
}

}  // namespace

extern "C" {

IPErrorCode ipExpandDriver2(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                            int32_t sfh, int32_t depth, int32_t ss) {
    return driver<2>(st, dst, ds, src, sfw, sfh, depth, ss);
}
IPErrorCode ipExpandDriver4(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                            int32_t sfh, int32_t depth, int32_t ss) {
    return driver<4>(st, dst, ds, src, sfw, sfh, depth, ss);
}
IPErrorCode ipExpandDriver8(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                            int32_t sfh, int32_t depth, int32_t ss) {
    return driver<8>(st, dst, ds, src, sfw, sfh, depth, ss);
}
IPErrorCode ipExpandDriver16(IPWState* st, void* dst, int32_t ds, const void* src, int32_t sfw,
                             int32_t sfh, int32_t depth, int32_t ss) {
    return driver<16>(st, dst, ds, src, sfw, sfh, depth, ss);
}

// The row forms take image pointers with no frame offset and a table the caller has already built,
// so one table can serve many calls. The width is in bits, not pixels, and n source rows fill 2 *
// n destination rows.
void ipExpandRowsBy2(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                     int32_t bits, int32_t n, const void* table) {
    rows<2, false>(src, ss, dst, ds, bits, n, 2, table);
}
void ipExpandRowsBy4(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                     int32_t bits, int32_t n, const void* table) {
    rows<4, false>(src, ss, dst, ds, bits, n, 4, table);
}
void ipExpandRowsBy8(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                     int32_t bits, int32_t n, const void* table) {
    rows<8, false>(src, ss, dst, ds, bits, n, 8, table);
}
void ipExpandRowsBy16(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                      int32_t bits, int32_t n, const void* table) {
    rows<16, false>(src, ss, dst, ds, bits, n, 16, table);
}
// The AND forms read the destination, so it must already hold the image to be masked: expanded 0
// bits clear it and 1 bits leave it alone.
void ipExpandRowsBy2And(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                        int32_t bits, int32_t n, const void* table) {
    rows<2, true>(src, ss, dst, ds, bits, n, 2, table);
}
void ipExpandRowsBy4And(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                        int32_t bits, int32_t n, const void* table) {
    rows<4, true>(src, ss, dst, ds, bits, n, 4, table);
}
void ipExpandRowsBy8And(IPWState*, const void* src, int32_t ss, void* dst, int32_t ds,
                        int32_t bits, int32_t n, const void* table) {
    rows<8, true>(src, ss, dst, ds, bits, n, 8, table);
}

}  // extern "C"
