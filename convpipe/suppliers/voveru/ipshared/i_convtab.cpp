// Conversion table sets of the depth conversions, bit-rearrangement tables of the 1-bit
// subsampling code and the eighth-step weight tables of the grey rescalers.
//
// A conversion set is described by where each bit of a collection byte lands in the
// unshifted table t3 (a placement) and by the step between the four tables; the row
// kernels collect the result bits in the order that fixes these placements.
#include "ip_convtables.h"

#include "i_utils.h"

#include <array>
#include <cstring>

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;
using convpipe::ip::state_malloc;

namespace {

// One entry for each value of a collection byte, so every table in this file that is indexed by
// such a byte has 256 entries.
constexpr std::size_t table_entries = 256;

using Placement = std::array<unsigned, 8>;
// Bit k of the index goes to bit 4k, so index 0x81 gives 0x10000001 in t3. Built with step 1, the
// other three tables fill the three free bits of each nibble.
constexpr Placement place_mid8{0, 4, 8, 12, 16, 20, 24, 28};
// Index bits 0 to 3 go to bit 0 of the four bytes and bits 4 to 7 to bit 1. Step 2 then shifts by
// 6, 4, 2 and 0, which fills each byte without overlap.
constexpr Placement place_mid4{0, 8, 16, 24, 1, 9, 17, 25};
// Even index bits land in the low half-word and odd ones in the high half-word, four adjacent bits
// each. The step must therefore be 4, giving shifts of 12, 8, 4 and 0.
constexpr Placement place_mid2{0, 16, 1, 17, 2, 18, 3, 19};
// Index bits stay in adjacent pairs, so a 2-bit value is moved as a whole, one pair to each byte
// of the word.
constexpr Placement place_8to2{0, 1, 8, 9, 16, 17, 24, 25};
// Used without a step: the eight bits land in the top nibble of each half-word, and the other 24
// bits stay 0.
constexpr Placement place_4to2{12, 13, 28, 29, 14, 15, 30, 31};

// Scatters the low eight bits of index: bit k of index sets bit p[k]. With place_mid8, index 5 has
// bits 0 and 2 set and gives 0x101.
uint32_t placed(const Placement& p, unsigned index) {
    uint32_t v = 0;
    for (unsigned k = 0; k < 8; ++k)
        if (index & (1u << k)) v |= uint32_t{1} << p[k];
    return v;
}

// Fills four caller-owned tables of 256 words each. A lookup in each of the four tables, ORed
// together, covers all 32 bits exactly once, as long as step matches the placement; a wrong
// pairing makes the tables overlap.
IPErrorCode build_set(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3,
                      const Placement& p, unsigned step, bool inverted) {
    // All four pointers are checked before the first write, so a failed call leaves the tables
    // untouched.
    if (!t0 || !t1 || !t2 || !t3) return IP_FAIL(st, IPW_NULL_POINTER);
    uint32_t* tables[4] = {t0, t1, t2, t3};
    for (uint32_t* t : tables) std::memset(t, 0, table_entries * sizeof(uint32_t));
    for (unsigned i = 0; i < table_entries; ++i) {
        // 255 - i is the complement of an 8-bit i. Inverted tables thus hold at i what the plain
        // ones hold at ~i: with place_mid8, entry 0 of t3 is 0x11111111 rather than 0.
        const uint32_t base = placed(p, inverted ? 255 - i : i);
        // t0 is shifted most and t3 not at all. In each pairing used below the highest bit reaches
        // exactly 31, for example 28 + 3 for place_mid8 and 19 + 12 for place_mid2, so no bit is
        // shifted out.
        for (unsigned j = 0; j < 4; ++j) tables[j][i] = base << ((3 - j) * step);
    }
    return IPS_OK;
}

// Shared allocation and fill for the byte-indexed tables. On success the caller owns the block,
// which comes from the general set of the state; on failure *out is still null.
template <class T, class Fill>
IPErrorCode build_allocated(IPWState* st, T** out, bool zeroed, Fill fill) {
    if (!out) return IP_FAIL(st, IPW_NULL_POINTER);
    // A table the caller still holds is not overwritten, so it cannot leak.
    if (*out) return IP_FAIL(st, IPW_EXPECTED_NULL);
    void* block = zeroed ? state_calloc(st, AllocSet::general, table_entries, sizeof(T))
                         : state_malloc(st, AllocSet::general, table_entries * sizeof(T));
    if (!block) return IP_FAIL(st, IPS_NO_MEMORY);
    T* t = static_cast<T*>(block);
    // fill returns unsigned and the cast narrows it, so each fill function must keep its results
    // within the width of T.
    for (unsigned i = 0; i < table_entries; ++i) t[i] = static_cast<T>(fill(i));
    *out = t;
    return IPS_OK;
}

// Pixel 0 is the most significant bit of the byte; n must be 0 to 7.
unsigned pixel(unsigned byte, unsigned n) { return (byte >> (7 - n)) & 1u; }

// Separates even from odd pixels: 0, 2, 4, 6 go to bits 11 to 8 and 1, 3, 5, 7 to bits 3 to 0.
// Byte 0xC0 has pixels 0 and 1 set and gives 0x0808. Bits 4 to 7 and 12 to 15 stay 0.
unsigned bit_split(unsigned i) {
    unsigned v = 0;
    for (unsigned q = 0; q < 4; ++q) {
        v |= pixel(i, 2 * q) << (11 - q);
        v |= pixel(i, 2 * q + 1) << (3 - q);
    }
    return v;
}

// Sixteenths of the sub-position weights: 15 - 2n and 1 + 2n of sub-position n.
template <unsigned ValueBits>
IPErrorCode build_eighth_split(IPWState* st, int32_t table_bytes, uint16_t** table) {
    // The index is the value in the low ValueBits, then three bits of x, then three bits of y.
    // That makes 1024 entries for 4-bit values and 8192 for 7-bit ones.
    constexpr std::size_t entries = std::size_t{1} << (ValueBits + 6);
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    uint16_t* t = *table;
    if (t) {
        // A table that already exists is refilled in place, provided its stated size fits exactly.
        // When *table is null, table_bytes is not looked at.
        if (table_bytes != static_cast<int32_t>(entries * 2)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    } else {
        t = static_cast<uint16_t*>(state_calloc(st, AllocSet::general, entries, sizeof(uint16_t)));
        if (!t) return IP_FAIL(st, IPS_NO_MEMORY);
    }
    for (unsigned i = 0; i < entries; ++i) {
        const unsigned v = i & ((1u << ValueBits) - 1);
        const unsigned x = (i >> ValueBits) & 7;
        const unsigned y = (i >> (ValueBits + 3)) & 7;
        // The value weighted by x, kept within a byte. A 4-bit value keeps its sixteenths (15 * 15
        // = 225 at most); a 7-bit one stands for 2v and is divided by 16 again (238 at most).
        const unsigned b = ValueBits == 4 ? v * (15 - 2 * x) : ((15 - 2 * x) * 2 * v) >> 4;
        // The y weights 15 - 2y and 1 + 2y add up to 16 and split b into two shares. For v = 15, x
        // = 0, y = 0 in the 4-bit table, b is 225, hi 210 and lo 14, so the entry is 0xD20E. Each
        // share is truncated separately, so their sum can fall one short of b.
        const unsigned hi = (((15 - 2 * y) * b) >> 4) & 0xFF;
        const unsigned lo = (((1 + 2 * y) * b) >> 4) & 0xFF;
        t[i] = static_cast<uint16_t>(hi << 8 | lo);
    }
    *table = t;
    return IPS_OK;
}

// Falls from 1.0 at n = 0 to 0.125 at n = 7. Eighths are exact in binary, so the truncation in
// trunc_mul does not depend on rounding noise.
double weight(unsigned n) { return 1.0 - n / 8.0; }
unsigned trunc_mul(unsigned v, double w) { return static_cast<unsigned>(v * w); }

// One phase code per group of four output pixels of a row stepped by step (16384 = 1.0).
void fill_phase_codes(uint8_t* codes, int32_t width, int32_t step) {
    constexpr int64_t one = 16384;
    const int64_t s = step;
    int64_t e = 0;
    // Rounded up, so a last group of fewer than four pixels gets a code too. Both callers allocate
    // width / 4 + 1 bytes, which is never less than this count.
    const std::size_t groups = (static_cast<std::size_t>(width) + 3) / 4;
    for (std::size_t g = 0; g < groups; ++g) {
        // Each position is the fraction left by the one before plus one step; reaching 16384 means
        // that the step crossed into another source pixel.
        const int64_t e1 = e % one + s, e2 = e1 % one + s, e3 = e2 % one + s;
        const bool c1 = e1 >= one, c2 = e2 >= one, c3 = e3 >= one;
        uint8_t v = 0;
        // The code tells which steps within the group cross. Step 16384 crosses at all three and
        // gives 4; step 12288 starting at 0 gives 12288, 24576 and 20480, so c2 and c3 hold and
        // the code is 1. Without c1 the value of c2 makes no difference.
        if (!c1) v = c3 ? 1 : 0;
        else if (!c2) v = 2;
        else v = c3 ? 4 : 3;
        codes[g] = v;
        // The fraction carries over to the next group, so the codes depend on being made from left
        // to right.
        e = (e3 + s) % one;
    }
}

}  // namespace

extern "C" {

IPErrorCode ipBuildMidTables8(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid8, 1, false);
}
IPErrorCode ipBuildMidInvTables8(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2,
                                 uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid8, 1, true);
}
IPErrorCode ipBuildMidTables4(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid4, 2, false);
}
IPErrorCode ipBuildMidInvTables4(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2,
                                 uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid4, 2, true);
}
IPErrorCode ipBuildMidTables2(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid2, 4, false);
}
IPErrorCode ipBuildMidInvTables2(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2,
                                 uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_mid2, 4, true);
}
// The step equals the 2-bit pixel width, so the pairs from the four tables sit side by side in
// each byte.
IPErrorCode ipBuildTables8To2(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return build_set(st, t0, t1, t2, t3, place_8to2, 2, false);
}

// Unlike the sets above this is a single table with no shifted copies; entry 0xFF is 0xF000F000.
// The caller provides room for 256 words.
IPErrorCode ipBuildTables4To2(IPWState* st, uint32_t* table) {
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    for (unsigned i = 0; i < table_entries; ++i) table[i] = placed(place_4to2, i);
    return IPS_OK;
}

IPErrorCode ipBuildBitSplitTable(IPWState* st, uint16_t** table) {
    return build_allocated(st, table, true, bit_split);
}
// Splits the complement of the byte, so entry 0 is 0x0F0F and entry 255 is 0.
IPErrorCode ipBuildBitSplitInvTable(IPWState* st, uint16_t** table) {
    return build_allocated(st, table, true, [](unsigned i) { return bit_split(255 - i); });
}
IPErrorCode ipBuildBitPairSwapTable(IPWState* st, uint8_t** table) {
    // Exchanges pixel 1 with 4 and pixel 3 with 6, which brings the even pixels into the high
    // nibble in the order 0, 4, 2, 6. Byte 0xAA becomes 0xF0, and applying the table twice gives
    // the byte back.
    return build_allocated(st, table, true, [](unsigned i) {
        // Bits 6 and 3 hold pixels 1 and 4, bits 4 and 1 pixels 3 and 6.
        const unsigned keep = i & 0xA5;
        return keep | ((i & 0x40) >> 3) | ((i & 0x08) << 3) | ((i & 0x10) >> 3) |
               ((i & 0x02) << 3);
    });
}
IPErrorCode ipBuildPairReduceTable(IPWState* st, uint8_t** table) {
    // Keeps the first pixel of each pair: 0xA0 has pixels 0 and 2 set and gives 0xC.
    return build_allocated(st, table, false, [](unsigned i) {
        return pixel(i, 0) << 3 | pixel(i, 2) << 2 | pixel(i, 4) << 1 | pixel(i, 6);
    });
}
// Keeps the first pixel of each group of four, so an entry is 0 to 3; 0x88 gives 3.
IPErrorCode ipBuildQuadReduceTable(IPWState* st, uint8_t** table) {
    return build_allocated(st, table, false,
                           [](unsigned i) { return pixel(i, 0) << 1 | pixel(i, 4); });
}

// A table passed in must be stated as 2048 bytes here, and as 16384 bytes in the 7-bit variant.
IPErrorCode ipBuildEighthSplitTable4(IPWState* st, int32_t tableBytes, uint16_t** table) {
    return build_eighth_split<4>(st, tableBytes, table);
}
IPErrorCode ipBuildEighthSplitTable7(IPWState* st, int32_t tableBytes, uint16_t** table) {
    return build_eighth_split<7>(st, tableBytes, table);
}

IPErrorCode ipBuildEighthWeights(IPWState* st, uint16_t** splitTable, uint8_t** codes,
                                 int32_t width, int32_t step) {
    if (!splitTable || !codes) return IP_FAIL(st, IPW_NULL_POINTER);
    // Both outputs must start out null, and both are set together at the very end, so the caller
    // never receives one without the other.
    if (*splitTable || *codes) return IP_FAIL(st, IPW_EXPECTED_NULL);
    if (width < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    constexpr std::size_t quarter = 8192;
    // Four sub-tables of 8 * 8 * 128 entries in one block, one for each corner of the weighting.
    // The owners free both blocks if either allocation fails.
    convpipe::ip::state_ptr<uint16_t> split(
        static_cast<uint16_t*>(state_calloc(st, AllocSet::general, 4 * quarter, sizeof(uint16_t))),
        {st, AllocSet::general});
    const std::size_t code_bytes = static_cast<std::size_t>(width) / 4 + 1;
    convpipe::ip::state_ptr<uint8_t> code(
        static_cast<uint8_t*>(state_calloc(st, AllocSet::general, code_bytes, 1)),
        {st, AllocSet::general});
    if (!split || !code) return IP_FAIL(st, IPS_NO_MEMORY);

    uint16_t* q = split.get();
    const int64_t s = step;
    for (unsigned d = 0; d < 8; ++d) {
        // Phase d is d eighths of 16384; adding the step gives the position of the following
        // output pixel.
        const int64_t base = int64_t{d} * 2048 + s;
        // Rounded to the nearest eighth, and whole pixels dropped. With d = 0 and step 12288 this
        // gives n = 6.
        unsigned n = static_cast<unsigned>(((base + 1024) >> 11) & 7);
        // Rounding up from the last eighth would wrap to phase 0 of the next source pixel, so it
        // stays at 7. With d = 7 and step 1024 the position is 15360, which rounds to 8 and wraps
        // to 0 without this line.
        if (n == 0 && ((base >> 11) & 7) == 7) n = 7;
        for (unsigned e = 0; e < 8; ++e)
            for (unsigned k = 0; k < 128; ++k) {
                const unsigned p = 2 * k;
                // The high byte of an entry belongs to phase d and the low byte to the following
                // phase n, so one lookup serves two output pixels.
                const unsigned a = trunc_mul(p, weight(d)), a1 = trunc_mul(a, weight(e));
                const unsigned b1 = trunc_mul(p - a, weight(e));
                const unsigned c = trunc_mul(p, weight(n)), c1 = trunc_mul(c, weight(e));
                const unsigned d1 = trunc_mul(p - c, weight(e));
                const std::size_t i = d * 1024 + e * 128 + k;
                q[i] = static_cast<uint16_t>(a1 << 8 | c1);
                q[quarter + i] = static_cast<uint16_t>(b1 << 8 | d1);
                // The last shares are formed by subtraction, so the four quarters add up to
                // exactly p whatever was truncated. For p = 254 and d = e = 4 they are 63, 63, 64
                // and 64. Equal neighbours therefore keep their value and no sum exceeds 254.
                q[2 * quarter + i] = static_cast<uint16_t>((a - a1) << 8 | (c - c1));
                q[3 * quarter + i] = static_cast<uint16_t>((p - a - b1) << 8 | (p - c - d1));
            }
    }

    fill_phase_codes(code.get(), width, step);
    *splitTable = split.release();
    *codes = code.release();
    return IPS_OK;
}

// Writes a list of masks, one or more for each source pixel, telling which bits of the current
// destination word that pixel fills. A marker follows each full word: 0 when a pixel ends on the
// boundary, the separator when it runs on into the next word.
IPErrorCode ipBuildFracReplicateMasks(IPWState* st, int32_t srcPerDst, uint32_t** program,
                                      int32_t width, uint32_t sep, int32_t depth, int32_t flag) {
    if (!program) return IP_FAIL(st, IPW_NULL_POINTER);
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (srcPerDst <= 0 || width < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int64_t dst_words = int64_t{width} * depth / 32 + 1;
    // Room for one mask per source pixel, rounded, plus a marker and a spill mask for each
    // destination word and the final 0. Width 64 at depth 1 and ratio 32768 gives 64 + 6 + 1 = 71
    // slots.
    const int64_t capacity =
        ((int64_t{width} * (int64_t{srcPerDst} + 32768)) >> 16) + 2 * dst_words + 1;
    convpipe::ip::state_ptr<uint32_t> words(
        static_cast<uint32_t*>(state_calloc(st, AllocSet::general,
                                            static_cast<std::size_t>(capacity), sizeof(uint32_t))),
        {st, AllocSet::general});
    if (!words) return IP_FAIL(st, IPS_NO_MEMORY);

    // srcPerDst has 16 fraction bits, so this is its reciprocal with 12: 65536 gives 4096, one
    // destination pixel for each source pixel, and 32768 gives 8192, two.
    const uint32_t f = static_cast<uint32_t>((int64_t{1} << 28) / srcPerDst);
    const uint32_t whole = f >> 12, frac = f & 4095u;
    const uint32_t separator = flag ? sep * 4u : sep;
    uint32_t* out = words.get();
    // The last slot stays 0: the program always ends inside its allocation, even for ratios
    // so large that source pixels cover no destination pixel at all.
    const int64_t room = capacity - 1;
    int64_t n = 0, done = 0;
    int32_t remainder = 0;
    unsigned filled = 0;
    while (done < dst_words && n < room) {
        remainder -= static_cast<int32_t>(frac);
        uint32_t count = whole;
        // Spreads the fraction over the pixels. With whole = 1 and frac = 2048 the counts
        // alternate 2, 1, 2, 1, and remainder stays within 0 to 4095.
        if (remainder < 0) {
            ++count;
            remainder += 4096;
        }
        uint64_t bits = uint64_t{count} * static_cast<uint64_t>(depth);
        for (;;) {
            // A pixel may cover more than the rest of the word, or nothing at all when the ratio
            // exceeds 1.0; in that case take is 0 and the mask is 0.
            const unsigned take = static_cast<unsigned>(bits < 32u - filled ? bits : 32u - filled);
            // A full 32-bit run is handled separately because shifting a 32-bit value by 32 is
            // undefined.
            const uint32_t top = take == 0 ? 0u : take >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> take);
            out[n++] = top >> filled;
            filled += take;
            bits -= take;
            if (filled < 32 || n >= room) break;
            filled = 0;
            ++done;
            // At depth 8 with three destination pixels for each source pixel, the second pixel
            // writes 0x000000FF, then the separator, then 0xFFFF0000 for the 16 bits left over.
            out[n++] = bits == 0 ? 0u : separator;  // word full: exactly, or spilling over
            if (bits == 0 || done >= dst_words || n >= room) break;
        }
    }
    *program = words.release();
    return IPS_OK;
}

IPErrorCode ipCreateRescaleTables(IPWState* st, uint32_t** table, uint8_t** codes, int32_t width,
                                  int32_t step, int32_t, int32_t, int32_t) {
    if (!table || !codes) return IP_FAIL(st, IPW_NULL_POINTER);
    if (*table || *codes) return IP_FAIL(st, IPW_EXPECTED_NULL);
    if (width < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    // 8 * 8 * 128 entries. The largest is 254 * 65536 = 0x00FE0000, so an entry always fits in 32
    // bits.
    convpipe::ip::state_ptr<uint32_t> t(
        static_cast<uint32_t*>(state_calloc(st, AllocSet::general, 8192, sizeof(uint32_t))),
        {st, AllocSet::general});
    convpipe::ip::state_ptr<uint8_t> c(
        static_cast<uint8_t*>(state_calloc(st, AllocSet::general,
                                           static_cast<std::size_t>(width) / 4 + 1, 1)),
        {st, AllocSet::general});
    if (!t || !c) return IP_FAIL(st, IPS_NO_MEMORY);
    // Entry d * 1024 + e * 128 + k: the value 2k weighted by the horizontal phase d and the
    // vertical phase e, in 16.16 fixed point.
    for (unsigned d = 0; d < 8; ++d)
        for (unsigned e = 0; e < 8; ++e)
            for (unsigned k = 0; k < 128; ++k)
                t.get()[d * 1024 + e * 128 + k] =
                    static_cast<uint32_t>(2.0 * k * weight(d) * weight(e) * 65536.0);
    fill_phase_codes(c.get(), width, step);
    *table = t.release();
    *codes = c.release();
    return IPS_OK;
}

}  // extern "C"
