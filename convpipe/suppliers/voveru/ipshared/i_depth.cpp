// Bit-depth conversion of framed rasters: grey to bilevel by top bit, level, band or a
// threshold map; truncating reductions; value maps; expansions of 1- and 4-bit rasters;
// two masks painted into one grey raster.
//
// The drivers walk the image rows and hand each to a row kernel (ip_rowkernels.h) with
// the byte offsets of the row's last output word and of the source words that feed it.
// The kernels write whole words only up to the word holding the last pixel, so every
// write stays inside the destination's image rows; the 32-pixel frames absorb the tail.
#include "ip_depth.h"

#include "ip_convtables.h"
#include "ip_frames.h"
#include "ip_rowkernels.h"

#include "i_utils.h"
#include "i_vecrows.h"

#include <cstring>

using convpipe::ip::AllocSet;
using convpipe::ip::state_calloc;
using convpipe::ip::state_malloc;
using convpipe::ip::state_ptr;

namespace {

// Width in pixels, and height in rows, of the border on each side of a raster.
constexpr int32_t frame_px = 32;
// One table of a set: 256 entries of four bytes.
constexpr std::size_t table_bytes = 1024;

const uint8_t* bytes(const void* p) { return static_cast<const uint8_t*>(p); }
uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

// The image of a framed raster: its first pixel lies 32 rows and 32 pixels in.
const uint8_t* image_origin(const void* framed, int32_t stride, int32_t depth) {
    // 32 pixels of depth bits take 4 * depth bytes: 4 bytes at depth 1 and 32 at depth 8. That is
    // a whole number of words, so the origin is as word-aligned as the raster itself. The widening
    // to intptr_t keeps large rasters from overflowing int32_t.
    return bytes(framed) + intptr_t{frame_px} * stride + 4 * intptr_t{depth};
}
uint8_t* image_origin(void* framed, int32_t stride, int32_t depth) {
    return bytes(framed) + intptr_t{frame_px} * stride + 4 * intptr_t{depth};
}

// Both images without their frames. Width and height can be zero or negative for a raster that is
// all frame, so the entry points test the width before using any offset.
struct Rows {
    const uint8_t* src;
    uint8_t* dst;
    int32_t width, height, src_stride, dst_stride;
    const uint8_t* src_row(int32_t r) const { return src + intptr_t{r} * src_stride; }
    uint8_t* dst_row(int32_t r) const { return dst + intptr_t{r} * dst_stride; }
};

// Each origin uses its own stride and depth; the size drops by 64 for the 32 pixels or rows on
// either side.
Rows rows_of(const void* src, int32_t fw, int32_t fh, int32_t ss, int32_t src_depth, void* dst,
             int32_t ds, int32_t dst_depth) {
    return Rows{image_origin(src, ss, src_depth), image_origin(dst, ds, dst_depth), fw - 64,
                fh - 64, ss, ds};
}

// Kernel offsets of a row: the output word of the last pixel, the first source word of
// its group, and the source word of the last pixel.
struct Offsets {
    intptr_t last_out, first_feed, last_feed;
};
// Needs width > 0. For width 70 from 8 bits to 1, the last pixel is number 69: last_out is 8,
// first_feed is 8 * 8 = 64 and last_feed is 68. The last output word is then fed by two source
// words instead of eight.
Offsets offsets_for(int32_t width, int32_t src_depth, int32_t dst_depth) {
    const intptr_t d = width - 1;
    const intptr_t per_out = 32 / dst_depth;
    const intptr_t last_out = d / per_out * 4;
    return {last_out, last_out * src_depth / dst_depth, d * src_depth / 32 * 4};
}

using SetBuilder = IPErrorCode (*)(IPWState*, uint32_t*, uint32_t*, uint32_t*, uint32_t*);

// A conversion set: the caller's, or four blocks built here and freed on every path.
class Tables {
public:
    // What the kernels read; the pointers refer either to the caller's tables or to the blocks in
    // owned_.
    uint32_t* t[4] = {};
    IPErrorCode obtain(IPWState* st, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3,
                       int32_t src_depth, int32_t dst_depth, SetBuilder build) {
        // t0 alone decides: if it is set, the other three are taken unchecked, so a caller passes
        // either all four tables or a null t0.
        if (t0) {
            t[0] = t0, t[1] = t1, t[2] = t2, t[3] = t3;
            return IPS_OK;
        }
        int32_t size = 0;
        // Refuses an unsupported pair of depths before anything is allocated.
        if (const IPErrorCode rc = ipDepthPairCheck(st, src_depth, dst_depth, 0, &size)) return rc;
        for (int i = 0; i < 4; ++i) {
            owned_[i].reset(static_cast<uint32_t*>(state_malloc(st, AllocSet::general, table_bytes)));
            // The owners in the array were default-constructed, so each gets its deleter here,
            // before any return can destroy the block.
            owned_[i].get_deleter() = {st, AllocSet::general};
            if (!owned_[i]) return IP_FAIL(st, IPS_NO_MEMORY);
            t[i] = owned_[i].get();
        }
        // If the builder fails, its code goes back to the caller and the blocks are freed when
        // this object is destroyed.
        return build(st, t[0], t[1], t[2], t[3]);
    }

private:
    // Stays empty when the caller supplied the tables, so those are never freed here.
    state_ptr<uint32_t> owned_[4];
};

// Whether the bits right of the image in the last word stay as the kernel wrote them or are
// cleared after the last row.
enum class Tail { as_made, cleared };

void clear_tail(IPWState* st, const Rows& r, int32_t dst_depth) {
    ipClearRightEdge(st, r.dst, r.width, r.height, r.dst_stride, dst_depth);
}

// Runs a kernel over every row with a set of tables; `row(k, src, dst, offsets, tables)`.
template <class RowFn>
IPErrorCode threshold_driver(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                             void* dst, int32_t ds, int32_t src_depth, int32_t dst_depth,
                             uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3,
                             SetBuilder build, Tail tail, RowFn row) {
    // Common path of the thresholds: find the images, obtain the tables, compute the offsets once,
    // run the kernel on each row, then treat the tail. Once the tables are ready, nothing in the
    // row loop can fail.
    const Rows r = rows_of(src, fw, fh, ss, src_depth, dst, ds, dst_depth);
    // An image without width is a success and costs no table allocation; a height of zero or less
    // simply runs no rows.
    if (r.width <= 0) return IPS_OK;
    Tables tables;
    if (const IPErrorCode rc = tables.obtain(st, t0, t1, t2, t3, src_depth, dst_depth, build))
        return rc;
    const Offsets o = offsets_for(r.width, src_depth, dst_depth);
    for (int32_t y = 0; y < r.height; ++y) row(y, r.src_row(y), r.dst_row(y), o, tables.t);
    if (tail == Tail::cleared) clear_tail(st, r, dst_depth);
    return IPS_OK;
}

using MsbKernel = void (*)(IPWState*, const void*, void*, intptr_t, intptr_t, intptr_t,
                           const uint32_t*, const uint32_t*, const uint32_t*, const uint32_t*);

// The two standard last tables of the 8-bit top-bit threshold: [0] plain, [1] inverted.
struct StandardMid8 {
    // Indexed by polarity, table number and collection byte.
    uint32_t t[2][4][256];
    // A null state will do here: the builders use it to report a null table pointer, and these
    // pointers are never null.
    StandardMid8() {
        ipBuildMidTables8(nullptr, t[0][0], t[0][1], t[0][2], t[0][3]);
        ipBuildMidInvTables8(nullptr, t[1][0], t[1][1], t[1][2], t[1][3]);
    }
};

const StandardMid8& standard_tables() {
    // Built at the first call and shared from then on; C++ guarantees that concurrent first calls
    // initialise it once.
    static const StandardMid8 standard;
    return standard;
}

// 0 or 1 when t3 is the plain or the inverted standard table, -1 for any other.
int standard_mid8(const uint32_t* t3) {
    // Compares contents rather than addresses, so tables built by the caller are recognised as
    // well as those built here.
    const StandardMid8& standard = standard_tables();
    for (int inv = 0; inv < 2; ++inv)
        if (std::memcmp(t3, standard.t[inv][3], sizeof standard.t[inv][3]) == 0) return inv;
    return -1;
}

// The same for a whole set, for the kernels that read all four tables.
int standard_mid8_set(uint32_t* const* t) {
    // t3 settles the polarity; the other three must then match that same polarity, so a mixed set
    // yields -1 and takes the general kernel.
    const int inv = standard_mid8(t[3]);
    if (inv < 0) return -1;
    for (int k = 0; k < 3; ++k)
        if (std::memcmp(t[k], standard_tables().t[inv][k], sizeof standard_tables().t[inv][k]) != 0) return -1;
    return inv;
}

// Path of the conversions that need no level. The kernel and src_depth must belong together,
// because the offsets given to the kernel are computed from the depths.
IPErrorCode top_bit(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss, void* dst,
                    int32_t ds, uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3,
                    int32_t src_depth, int32_t dst_depth, SetBuilder build, MsbKernel kernel,
                    Tail tail) {
    // An 8-bit threshold through a standard table (known once per image) needs no lookups.
    int standard = -2;
    // -2 means not yet examined. The tables exist only once the driver has obtained them, so the
    // first row does the comparison and later rows reuse the answer.
    return threshold_driver(st, src, fw, fh, ss, dst, ds, src_depth, dst_depth, t0, t1, t2, t3,
                            build, tail,
                            [&](int32_t, const uint8_t* s, uint8_t* d, const Offsets& o,
                                uint32_t* const* t) {
                                if (standard == -2)
                                    standard = kernel == ipThresholdRow8Msb ? standard_mid8(t[3]) : -1;
                                // The standard tables apply to the 8-bit top-bit kernel; for the
                                // other kernels the value is -1 and each row goes through the
                                // tables.
                                if (standard >= 0)
                                    convpipe::ip::threshold_row8_msb_standard(
                                        s, d, o.last_out, o.first_feed, o.last_feed, t[3], standard == 1);
                                else
                                    kernel(st, s, d, o.last_out, o.first_feed, o.last_feed, t[0],
                                           t[1], t[2], t[3]);
                            });
}

// Copies the low eight bits into each byte of a word, so that four samples can be handled at once:
// 0x32 gives 0x32323232.
uint32_t in_bytes(int32_t v) { return (static_cast<uint32_t>(v) & 0xFFu) * 0x01010101u; }
// The same for eight 4-bit samples: 5 gives 0x55555555.
uint32_t in_nibbles(int32_t v) { return (static_cast<uint32_t>(v) & 0xFu) * 0x11111111u; }

IPErrorCode level8(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                   int32_t level, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1,
                   uint32_t* t2, uint32_t* t3, SetBuilder build, Tail tail) {
    // Samples of 128 and above are exactly those with the top bit set, so this level needs no
    // arithmetic and takes the top-bit path.
    if (level == 128)
        return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 8, 1, build,
                       ipThresholdRow8Msb, tail);
    // The kernels receive half the level in each byte: level 100 gives 50, or 0x32323232.
    const uint32_t half = in_bytes(level >> 1);
    int standard = -2;
    return threshold_driver(st, src, fw, fh, ss, dst, ds, 8, 1, t0, t1, t2, t3, build, tail,
                            [&](int32_t, const uint8_t* s, uint8_t* d, const Offsets& o,
                                uint32_t* const* t) {
                                if (standard == -2) standard = standard_mid8(t[3]);
                                if (standard >= 0)
                                    convpipe::ip::threshold_row8_level_standard(
                                        s, d, o.last_out, o.first_feed, o.last_feed, t[3], half, standard == 1);
                                else
                                    ipThresholdRow8(st, s, d, o.last_out, o.first_feed, o.last_feed,
                                                    t[0], t[1], t[2], t[3], half);
                            });
}

IPErrorCode level4(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                   int32_t level, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1,
                   uint32_t* t2, uint32_t* t3, SetBuilder build, Tail tail) {
    // The level is split into its upper three bits and its lowest bit, each copied to all nibbles:
    // level 9 gives half 0x44444444 and low 0x11111111. Both words are needed to tell level 9 from
    // level 8.
    const uint32_t half = in_nibbles(level >> 1), low = (static_cast<uint32_t>(level) & 1u) * 0x11111111u;
    return threshold_driver(st, src, fw, fh, ss, dst, ds, 4, 1, t0, t1, t2, t3, build, tail,
                            [&](int32_t, const uint8_t* s, uint8_t* d, const Offsets& o,
                                uint32_t* const* t) {
                                ipThresholdRow4(st, s, d, o.last_out, o.first_feed, o.last_feed,
                                                t[0], t[1], t[2], t[3], half, low);
                            });
}

IPErrorCode band8(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss, int32_t lo,
                  int32_t hi, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1, uint32_t* t2,
                  uint32_t* t3, SetBuilder build, Tail tail) {
    // The band is passed as its halved lower end and its halved extent. Half an extent of at most
    // 255 fits in seven bits, which leaves bit 7 free to be set in each byte. Levels 50 and 180
    // give low 0x19191919 and span 0xC1C1C1C1.
    const uint32_t low = in_bytes(lo >> 1), span = in_bytes(0x80 | ((hi - lo) >> 1));
    int standard = -2;
    return threshold_driver(st, src, fw, fh, ss, dst, ds, 8, 1, t0, t1, t2, t3, build, tail,
                            [&](int32_t, const uint8_t* s, uint8_t* d, const Offsets& o,
                                uint32_t* const* t) {
                                // Decided at the first row, as in level8; the tables do not change
                                // between rows.
                                if (standard == -2) standard = standard_mid8(t[3]);
                                if (standard >= 0)
                                    convpipe::ip::threshold_row8_band_standard(
                                        s, d, o.last_out, o.first_feed, o.last_feed, t[3], low, span,
                                        standard == 1);
                                else
                                    ipThresholdBandRow8(st, s, d, o.last_out, o.first_feed,
                                                        o.last_feed, t[0], t[1], t[2], t[3], low,
                                                        span);
                            });
}

IPErrorCode band4(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss, int32_t lo,
                  int32_t hi, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1, uint32_t* t2,
                  uint32_t* t3, SetBuilder build) {
    // As in band8, with nibbles: half the extent fits in three bits and bit 3 is set on top.
    // Levels 3 and 10 give span 0xBBBBBBBB and low 0x11111111.
    const uint32_t span = in_nibbles(8 | ((hi - lo) >> 1)), low = in_nibbles(lo >> 1);
    // Carries the two bits lost by halving: 2 for an odd extent, 1 for an odd lower end. Levels 3
    // and 10 give code 3.
    const int32_t code = ((hi - lo) & 1) * 2 + (lo & 1);
    return threshold_driver(st, src, fw, fh, ss, dst, ds, 4, 1, t0, t1, t2, t3, build,
                            Tail::cleared,
                            [&](int32_t, const uint8_t* s, uint8_t* d, const Offsets& o,
                                uint32_t* const* t) {
                                ipThresholdBandRow4(st, s, d, o.last_out, o.first_feed,
                                                    o.last_feed, t[0], t[1], t[2], t[3], span,
                                                    low, code);
                            });
}

// Rows are accessed as whole 32-bit words, so origins and strides must be multiples of four bytes.
uint32_t* words(uint8_t* p) { return reinterpret_cast<uint32_t*>(p); }
const uint32_t* words(const uint8_t* p) { return reinterpret_cast<const uint32_t*>(p); }

// Byte x in image order, counted from the most significant end of each word: byte 1 of 0x11223344
// is 0x22. Going through the word value makes this independent of the byte order of the machine.
unsigned byte_at(const uint8_t* row, intptr_t x) {
    return (words(row)[x / 4] >> (24 - 8 * (x % 4))) & 0xFFu;
}

// Expansion of a 1-bit row through a table of WordsPerByte output words per source byte.
// The last byte holds `valid` pixels: with mask_source its tail bits are first cleared
// (or set, for a table that maps 0 to ones) so the tail pixels come out 0; otherwise the
// output words are masked. Only words that hold image pixels are written. `levels` (0 and
// 1 pixel values of an 8-bit table, or null) lets a vector start do the leading words.
template <int WordsPerByte>
void expand_row(const uint8_t* src_row, uint8_t* dst_row, int32_t width, const uint32_t* table,
                bool mask_source, bool inverted, const uint8_t* levels = nullptr) {
    uint32_t* out = words(dst_row);
    const uint32_t* in = words(src_row);
    // Source bytes that hold image pixels, rounded up. The code below relies on width > 0, as
    // there is always a last byte to handle.
    const intptr_t nbytes = (intptr_t{width} + 7) / 8;
    intptr_t done = 0;
    // The vector part stops before the word that holds the last byte, since that byte needs
    // masking. With 9 source bytes it may do two words, with 8 just one; the loop below picks up
    // from wherever it stopped.
    if (WordsPerByte == 2 && levels != nullptr)  // source words wholly before the last byte
        done = 4 * convpipe::ip::expand1_to8_words(in, out, (nbytes - 1) / 4, levels[0], levels[1],
                                                    convpipe::ip::vector_unit());
    for (intptr_t i = done; i + 1 < nbytes; ++i) {
        const unsigned b = (in[i / 4] >> (24 - 8 * (i % 4))) & 0xFFu;
        const uint32_t* e = table + WordsPerByte * b;
        for (int k = 0; k < WordsPerByte; ++k) out[i * WordsPerByte + k] = e[k];
    }
    // Gives 1 to 8, never 0: width 8 has 8 valid pixels in its last byte, width 9 has 1.
    const unsigned valid = static_cast<unsigned>((width - 1) % 8 + 1);
    unsigned b = byte_at(src_row, nbytes - 1);
    if (mask_source) {
        // With 3 valid pixels this is 0x1F, with 8 it is 0.
        const unsigned past = 0xFFu >> valid;  // bits of the tail pixels
        // Tail bits take whichever value the table turns into 0: ones for an inverted table, zeros
        // for a plain one.
        b = inverted ? (b | past) : (b & ~past & 0xFFu);
    }
    // Four 8-bit pixels or two 16-bit ones.
    constexpr unsigned per_word = 8 / WordsPerByte;  // pixels per output word
    for (int k = 0; k < WordsPerByte; ++k) {
        const unsigned first = static_cast<unsigned>(k) * per_word;
        // Stops at the first word without image pixels. With 3 valid pixels at two per word, words
        // 0 and 1 are written and words 2 and 3 keep their contents.
        if (first >= valid) break;
        uint32_t w = table[WordsPerByte * b + static_cast<unsigned>(k)];
        // Applies when neither source value maps to 0, so changing source bits could not blank the
        // tail. With 3 valid pixels of 8 bits the top 24 bits of the word are kept. The condition
        // also keeps the shift below 32.
        if (!mask_source && valid - first < per_word)
            w &= ~(0xFFFFFFFFu >> ((valid - first) * (32 / per_word)));
        out[(nbytes - 1) * WordsPerByte + k] = w;
    }
}

// The fixed tables of the 1-bit expansions: for each source byte its output words, first
// pixel from the byte's most significant bit; [1] maps 0 to all ones.
template <int WordsPerByte>
struct OnesTables {
    // Indexed by polarity, then by WordsPerByte * byte + word, the layout that expand_row reads.
    uint32_t t[2][256 * WordsPerByte];
    OnesTables() {
        constexpr int per_word = 8 / WordsPerByte, bits = 32 / per_word;
        // The mask of one output pixel; a pixel filling the whole word is treated apart because a
        // shift by 32 is undefined.
        const uint32_t field = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
        for (int inv = 0; inv < 2; ++inv)
            for (unsigned b = 0; b < 256; ++b)
                for (int k = 0; k < WordsPerByte; ++k) {
                    uint32_t w = 0;
                    for (int q = 0; q < per_word; ++q) {
                        // Comparing with inv flips the bit for the inverted table. With two words
                        // per byte, 0xA0 gives 0xFF00FF00 and 0 in the plain table, 0x00FF00FF and
                        // 0xFFFFFFFF in the inverted one.
                        const bool set = (((b >> (7 - (per_word * k + q))) & 1u) != 0) != (inv == 1);
                        if (set) w |= field << (32 - bits * (q + 1));
                    }
                    t[inv][WordsPerByte * b + static_cast<unsigned>(k)] = w;
                }
    }
};
template <int WordsPerByte>
const uint32_t* ones_table(bool inverted) {
    // One static set for each WordsPerByte, built at first use. The returned pointer stays valid
    // for the rest of the program and must not be freed.
    static const OnesTables<WordsPerByte> tables;
    return tables.t[inverted ? 1 : 0];
}

}  // namespace

extern "C" {

IPErrorCode ipDepthPairCheck(IPWState* st, int32_t srcDepth, int32_t dstDepth, int32_t,
                             int32_t* tableSize) {
    if (!tableSize) return IP_FAIL(st, IPW_NULL_POINTER);
    // The two depths are checked independently of each other.
    const bool src_ok = srcDepth == 2 || srcDepth == 4 || srcDepth == 8;
    const bool dst_ok = dstDepth == 1 || dstDepth == 2 || dstDepth == 4;
    if (!src_ok || !dst_ok) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *tableSize = (srcDepth == 8 && dstDepth == 4) ? 0 : static_cast<int32_t>(table_bytes);
    // The size reported for 8 to 4 bits is 0 because ipDepth8To4 works without a table; for the
    // other pairs it is the size of one table in bytes.
    return IPS_OK;
}

// Parameter list shared by the seven top-bit entry points; it is undefined again right after the
// last of them.
#define TOP_BIT_ARGS                                                                        \
    IPWState *st, const void *src, int32_t fw, int32_t fh, int32_t ss, void *dst, int32_t ds, \
        uint32_t *t0, uint32_t *t1, uint32_t *t2, uint32_t *t3

IPErrorCode ipThresholdMid8To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 8, 1, ipBuildMidTables8,
                   ipThresholdRow8Msb, Tail::as_made);
}
// An inverted table turns clear top bits into ones, so zero source pixels right of the image would
// come out set; hence the cleared tail, here and in the other inverted variants.
IPErrorCode ipThresholdMidInv8To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 8, 1, ipBuildMidInvTables8,
                   ipThresholdRow8Msb, Tail::cleared);
}
// One output word takes four source words at this depth, against eight for 8-bit sources and two
// for 2-bit ones.
IPErrorCode ipThresholdMid4To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 4, 1, ipBuildMidTables4,
                   ipThresholdRow4Msb, Tail::as_made);
}
IPErrorCode ipThresholdMidInv4To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 4, 1, ipBuildMidInvTables4,
                   ipThresholdRow4Msb, Tail::cleared);
}
IPErrorCode ipThresholdMid2To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 2, 1, ipBuildMidTables2,
                   ipThresholdRow2Msb, Tail::as_made);
}
IPErrorCode ipThresholdMidInv2To1(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 2, 1, ipBuildMidInvTables2,
                   ipThresholdRow2Msb, Tail::cleared);
}
// Uses the top-bit driver with a 2-bit destination: an output word holds 16 pixels and takes four
// source words.
IPErrorCode ipDepth8To2(TOP_BIT_ARGS) {
    return top_bit(st, src, fw, fh, ss, dst, ds, t0, t1, t2, t3, 8, 2, ipBuildTables8To2,
                   ipDepthRow8To2, Tail::as_made);
}
#undef TOP_BIT_ARGS

IPErrorCode ipDepth4To2(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                        void* dst, int32_t ds, uint32_t* table) {
    const Rows r = rows_of(src, fw, fh, ss, 4, dst, ds, 2);
    if (r.width <= 0) return IPS_OK;
    // Created empty but already with its deleter, so a table allocated below is freed on every
    // return, while one from the caller is left alone.
    state_ptr<uint32_t> owned(nullptr, {st, AllocSet::general});
    if (!table) {
        owned.reset(static_cast<uint32_t*>(state_malloc(st, AllocSet::general, table_bytes)));
        if (!owned) return IP_FAIL(st, IPS_NO_MEMORY);
        table = owned.get();
        if (const IPErrorCode rc = ipBuildTables4To2(st, table)) return rc;
    }
    // The row kernel takes one table instead of a set of four, so this function runs its own row
    // loop instead of threshold_driver.
    const Offsets o = offsets_for(r.width, 4, 2);
    for (int32_t y = 0; y < r.height; ++y)
        ipDepthPackRow(st, r.src_row(y), r.dst_row(y), o.last_out, o.first_feed, o.last_feed, table);
    return IPS_OK;
}

// At level 128 this does the same as ipThresholdMid8To1.
IPErrorCode ipThresholdAt8To1(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                              int32_t level, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1,
                              uint32_t* t2, uint32_t* t3) {
    return level8(st, src, fw, fh, ss, level, dst, ds, t0, t1, t2, t3, ipBuildMidTables8,
                  Tail::as_made);
}
IPErrorCode ipThresholdAtInv8To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                 int32_t ss, int32_t level, void* dst, int32_t ds, uint32_t* t0,
                                 uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return level8(st, src, fw, fh, ss, level, dst, ds, t0, t1, t2, t3, ipBuildMidInvTables8,
                  Tail::cleared);
}
// There is no shortcut for a middle level at this depth; each level goes through ipThresholdRow4.
IPErrorCode ipThresholdAt4To1(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                              int32_t level, void* dst, int32_t ds, uint32_t* t0, uint32_t* t1,
                              uint32_t* t2, uint32_t* t3) {
    return level4(st, src, fw, fh, ss, level, dst, ds, t0, t1, t2, t3, ipBuildMidTables4,
                  Tail::as_made);
}
IPErrorCode ipThresholdAtInv4To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                 int32_t ss, int32_t level, void* dst, int32_t ds, uint32_t* t0,
                                 uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return level4(st, src, fw, fh, ss, level, dst, ds, t0, t1, t2, t3, ipBuildMidInvTables4,
                  Tail::cleared);
}

IPErrorCode ipThresholdBand8To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                int32_t ss, int32_t low, int32_t high, void* dst, int32_t ds,
                                uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return band8(st, src, fw, fh, ss, low, high, dst, ds, t0, t1, t2, t3, ipBuildMidTables8,
                 Tail::as_made);
}
IPErrorCode ipThresholdBandInv8To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                   int32_t ss, int32_t low, int32_t high, void* dst, int32_t ds,
                                   uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return band8(st, src, fw, fh, ss, low, high, dst, ds, t0, t1, t2, t3, ipBuildMidInvTables8,
                 Tail::cleared);
}
// Takes no tail choice: band4 clears the tail for both polarities.
IPErrorCode ipThresholdBand4To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                int32_t ss, int32_t low, int32_t high, void* dst, int32_t ds,
                                uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return band4(st, src, fw, fh, ss, low, high, dst, ds, t0, t1, t2, t3, ipBuildMidTables4);
}
IPErrorCode ipThresholdBandInv4To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                   int32_t ss, int32_t low, int32_t high, void* dst, int32_t ds,
                                   uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    return band4(st, src, fw, fh, ss, low, high, dst, ds, t0, t1, t2, t3, ipBuildMidInvTables4);
}

IPErrorCode ipThresholdByMap8To1(IPWState* st, const void* src, int32_t fw, int32_t fh,
                                 int32_t ss, const void* map, int32_t mfw, int32_t mfh,
                                 int32_t ms, int32_t polarity, void* dst, int32_t ds,
                                 uint32_t* t0, uint32_t* t1, uint32_t* t2, uint32_t* t3) {
    const Rows r = rows_of(src, fw, fh, ss, 8, dst, ds, 1);
    // The height is tested as well as the width, because both are divisors when the map is
    // stretched below.
    if (r.width <= 0 || r.height <= 0) return IPS_OK;
    const int32_t mw = mfw - 64, mh = mfh - 64;
    // A map without any pixel cannot be stretched, so it is refused rather than read.
    if (mw <= 0 || mh <= 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    Tables tables;
    // A nonzero polarity picks the plain tables and 0 the inverted ones. This matters only when
    // the caller passes no tables; otherwise the caller's set decides.
    if (const IPErrorCode rc = tables.obtain(st, t0, t1, t2, t3, 8, 1,
                                             polarity ? ipBuildMidTables8 : ipBuildMidInvTables8))
        return rc;
    uint32_t* const* t = tables.t;
    const Offsets o = offsets_for(r.width, 8, 1);
    const uint8_t* map_img = image_origin(map, ms, 8);
    // Standard tables (known once per image) let the rows take the table-free start.
    const int standard = standard_mid8_set(t);
    // Handles one row whatever the source of the map row: the map itself or the stretched buffer.
    auto map_row = [&](const uint8_t* s, const void* m, uint8_t* d) {
        if (standard >= 0)
            convpipe::ip::threshold_row8_map_standard(s, m, d, o.last_out, o.first_feed, o.last_feed, t[3],
                                                      standard == 1);
        else
            ipThresholdRow8ByMapRow(st, s, m, d, o.last_out, o.first_feed, o.last_feed, t[0], t[1], t[2], t[3]);
    };

    // With equal sizes each image row uses the map row of the same number and no buffer is needed.
    if (mfw == fw && mfh == fh) {
        for (int32_t y = 0; y < r.height; ++y)
            map_row(r.src_row(y), map_img + intptr_t{y} * ms, r.dst_row(y));
    } else {
        // Nearest-neighbour stretch of the map into one row buffer, rebuilt only when the
        // output row maps to another map row.
        // Whole groups of 32 pixels, for the shuffled stretch.
        const std::int32_t groups = (r.width + 31) / 32;
        // 32 samples take eight words, so the buffer reaches past the image width up to a whole
        // group.
        const std::size_t row_words = 8 * static_cast<std::size_t>(groups);
        state_ptr<uint32_t> row(
            static_cast<uint32_t*>(state_calloc(st, AllocSet::general, row_words, 4)),
            {st, AllocSet::general});
        // One block: the column table, then the shuffle plan's base words and controls.
        const std::size_t plan_ints = static_cast<std::size_t>(r.width) + static_cast<std::size_t>(groups);
        // Holds one column entry for each pixel, one base for each group, and eight ints (32
        // control bytes) for each group. Width 100 makes 4 groups and 104 + 32 = 136 ints.
        state_ptr<int32_t> cols(
            static_cast<int32_t*>(state_calloc(st, AllocSet::general, plan_ints + 8 * static_cast<std::size_t>(groups), 4)),
            {st, AllocSet::general});
        if (!row || !cols) return IP_FAIL(st, IPS_NO_MEMORY);
        // Map pixels for each image pixel, with 16 fraction bits. As the quotient is rounded down,
        // the last column and row stay inside the map: a map 50 wide under an image 100 wide gives
        // 32768, and pixel 99 reads column 49.
        const int64_t sx = int64_t{mw} * 65536 / r.width, sy = int64_t{mh} * 65536 / r.height;
        // Samples sit in their words most significant first: sample x is byte x ^ 3.
        for (int32_t x = 0; x < r.width; ++x)
            cols.get()[x] = static_cast<int32_t>(int64_t{x} * sx / 65536) ^ 3;
        // A map as wide as the image is read in place: only the rows are stretched.
        const bool same_columns = sx == 65536;
        // Both pointers go into the block owned by cols, so they are valid for as long as cols is.
        int32_t* const bases = cols.get() + r.width;
        uint8_t* const controls = reinterpret_cast<uint8_t*>(cols.get() + plan_ints);
        // When the plan cannot be made this is false and the byte loop below does the stretch
        // instead.
        const bool shuffled = !same_columns && convpipe::ip::stretch8_plan(cols.get(), r.width, bases, controls,
                                                                           convpipe::ip::vector_unit());
        const uint8_t* stretched = reinterpret_cast<const uint8_t*>(row.get());
        // No map row has the number -1, so the first image row always fills the buffer.
        int64_t prev = -1;
        for (int32_t y = 0; y < r.height; ++y) {
            const int64_t my = int64_t{y} * sy / 65536;
            const uint8_t* mrow = map_img + my * ms;
            // Consecutive image rows often share a map row when the map is shorter: with 50 map
            // rows for 100 image rows, rows 0 and 1 both use map row 0 and the buffer is filled
            // once.
            if (shuffled && my != prev) {
                convpipe::ip::stretch8_row(mrow, reinterpret_cast<uint8_t*>(row.get()), groups, bases, controls);
                prev = my;
            } else if (!same_columns && my != prev) {
                uint8_t* b = reinterpret_cast<uint8_t*>(row.get());
                const int32_t* c = cols.get();
                // The column entries already include the ^ 3 for reading; the destination index
                // needs its own so that the buffer has the same sample order as a map row.
                for (int32_t x = 0; x < r.width; ++x) b[x ^ 3] = mrow[c[x]];
                prev = my;
            }
            map_row(r.src_row(y), same_columns ? mrow : stretched, r.dst_row(y));
        }
    }
    // Done for both polarities, unlike in the fixed-level entry points.
    clear_tail(st, r, 1);
    return IPS_OK;
}

IPErrorCode ipMapNibbles4(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                          void* dst, int32_t ds, const uint8_t* map) {
    const Rows r = rows_of(src, fw, fh, ss, 4, dst, ds, 4);
    if (r.width <= 0) return IPS_OK;
    if (!map) return IP_FAIL(st, IPW_NULL_POINTER);
    state_ptr<uint8_t> pairs(static_cast<uint8_t*>(state_malloc(st, AllocSet::general, 256)),
                             {st, AllocSet::general});
    if (!pairs) return IP_FAIL(st, IPS_NO_MEMORY);
    // Expands the 16-entry map to whole bytes, so one lookup converts two pixels. If map[1] is 5
    // and map[2] is 9, byte 0x12 becomes 0x59. Bits of a map entry above the low four are ignored.
    for (unsigned b = 0; b < 256; ++b)
        pairs.get()[b] = static_cast<uint8_t>((map[b >> 4] & 15u) << 4 | (map[b & 15] & 15u));
    // Counts words of eight 4-bit pixels, rounded up: width 100 gives 13.
    const intptr_t count = (intptr_t{r.width} + 7) / 8;
    for (int32_t y = 0; y < r.height; ++y)
        ipLookupBytesRow(st, r.src_row(y), r.dst_row(y), count, pairs.get());
    // The map may turn 0 into something else, so pixels right of the image are cleared after the
    // lookup.
    clear_tail(st, r, 4);
    return IPS_OK;
}

IPErrorCode ipMapBytes8(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                        void* dst, int32_t ds, const uint8_t* map) {
    const Rows r = rows_of(src, fw, fh, ss, 8, dst, ds, 8);
    if (r.width <= 0) return IPS_OK;
    if (!map) return IP_FAIL(st, IPW_NULL_POINTER);
    // Words of four pixels, rounded up. The map is used as it stands and needs all 256 entries.
    const intptr_t count = (intptr_t{r.width} + 3) / 4;
    for (int32_t y = 0; y < r.height; ++y) {
        ipLookupBytesRow(st, r.src_row(y), r.dst_row(y), count, map);
        // Yields whenever the rows left, this one included, are a multiple of 1024: for 3000 rows
        // at rows 952 and 1976. A nonzero answer ends the call at once, with the remaining rows
        // unconverted and the right edge not cleared.
        if ((r.height - y) % 1024 == 0)
            if (const int stop = convpipe::ip::state_yield(st)) return stop;
    }
    return ipClearRightEdge(st, r.dst, r.width, r.height, r.dst_stride, 8);
}

IPErrorCode ipDepth8To4(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                        void* dst, int32_t ds) {
    const Rows r = rows_of(src, fw, fh, ss, 8, dst, ds, 4);
    if (r.width <= 0) return IPS_OK;
    // An output word holds eight pixels and takes two source words.
    const Offsets o = offsets_for(r.width, 8, 4);
    for (int32_t y = 0; y < r.height; ++y)
        ipDepthRow8To4(st, r.src_row(y), r.dst_row(y), o.last_out, o.first_feed, o.last_feed);
    return IPS_OK;
}

IPErrorCode ipDepth4To8(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                        void* dst, int32_t ds, const uint16_t* table) {
    const Rows r = rows_of(src, fw, fh, ss, 4, dst, ds, 8);
    if (r.width <= 0) return IPS_OK;
    state_ptr<uint16_t> owned(nullptr, {st, AllocSet::general});
    if (!table) {
        // 256 half-words, one for each source byte, that is for each pair of pixels.
        owned.reset(static_cast<uint16_t*>(state_malloc(st, AllocSet::general, 512)));
        if (!owned) return IP_FAIL(st, IPS_NO_MEMORY);
        // Repeats each nibble to fill a byte, so 0 stays 0 and 15 becomes 255: 0xAB gives 0xAABB.
        for (unsigned b = 0; b < 256; ++b)
            owned.get()[b] = static_cast<uint16_t>((b >> 4) * 0x1100u + (b & 15u) * 0x0011u);
        table = owned.get();
    }
    // Source bytes, each giving two output pixels. For an odd width the last half-word also holds
    // the pixel right of the image.
    const intptr_t count = (intptr_t{r.width} + 1) / 2;
    for (int32_t y = 0; y < r.height; ++y) {
        const uint8_t* s = r.src_row(y);
        uint32_t* d = words(r.dst_row(y));
        for (intptr_t i = 0; i < count; ++i) {
            const unsigned shift = (i % 2) ? 0u : 16u;  // first half-word in the high half
            // Replaces one half of the word and keeps the other, so with an odd count the low half
            // of the last word is left as it was.
            d[i / 2] = (d[i / 2] & ~(0xFFFFu << shift)) | uint32_t{table[byte_at(s, i)]} << shift;
        }
    }
    return IPS_OK;
}

IPErrorCode ipDepth1To8(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                        void* dst, int32_t ds, int32_t polarity) {
    const Rows r = rows_of(src, fw, fh, ss, 1, dst, ds, 8);
    if (r.width <= 0) return IPS_OK;
    // Only polarity 1 maps 0 to 0xFF; every other value gives the plain mapping.
    const bool inv = polarity == 1;
    const uint32_t* table = ones_table<2>(inv);
    // The same two values as in the table, for the vector start; the two must agree, or the pixels
    // of a row would differ between its start and its end.
    const uint8_t levels[2] = {inv ? uint8_t{0xFF} : uint8_t{0}, inv ? uint8_t{0} : uint8_t{0xFF}};
    for (int32_t y = 0; y < r.height; ++y)
        expand_row<2>(r.src_row(y), r.dst_row(y), r.width, table, true, inv, levels);
    (void)st;
    return IPS_OK;
}

IPErrorCode ipDepth1To16(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                         void* dst, int32_t ds, int32_t polarity) {
    const Rows r = rows_of(src, fw, fh, ss, 1, dst, ds, 16);
    if (r.width <= 0) return IPS_OK;
    const bool inv = polarity == 1;
    // Four words for each source byte, two 16-bit pixels in each. No levels are passed, because
    // the vector start exists only for 8-bit output.
    const uint32_t* table = ones_table<4>(inv);
    for (int32_t y = 0; y < r.height; ++y)
        expand_row<4>(r.src_row(y), r.dst_row(y), r.width, table, true, inv);
    (void)st;
    return IPS_OK;
}

IPErrorCode ipDepth1To8Levels(IPWState* st, const void* src, int32_t fw, int32_t fh, int32_t ss,
                              void* dst, int32_t ds, uint8_t level0, uint8_t level1) {
    const Rows r = rows_of(src, fw, fh, ss, 1, dst, ds, 8);
    if (r.width <= 0) return IPS_OK;
    // The levels are free, so the table is built for each call: 256 source bytes at two words
    // each, 2048 bytes.
    state_ptr<uint32_t> table(static_cast<uint32_t*>(state_malloc(st, AllocSet::general, 2048)),
                              {st, AllocSet::general});
    if (!table) return IP_FAIL(st, IPS_NO_MEMORY);
    for (unsigned b = 0; b < 256; ++b)
        for (unsigned k = 0; k < 2; ++k) {
            uint32_t w = 0;
            for (unsigned q = 0; q < 4; ++q) {
                // Word k holds pixels 4k to 4k + 3, the first in the top byte. With levels 0x10
                // and 0xF0, source byte 0xA0 gives 0xF010F010 and 0x10101010.
                const bool set = (b >> (7 - (4 * k + q))) & 1u;
                w |= uint32_t{set ? level1 : level0} << (24 - 8 * q);
            }
            table.get()[2 * b + k] = w;
        }
    const uint8_t levels[2] = {level0, level1};
    // Clearing source bits would paint the tail with level0, which need not be 0, so expand_row is
    // told to mask the output words instead.
    for (int32_t y = 0; y < r.height; ++y)
        expand_row<2>(r.src_row(y), r.dst_row(y), r.width, table.get(), false, false, levels);
    return IPS_OK;
}

IPErrorCode ipPaintMaskedGray(IPWState* st, const void* maskA, const void* maskB, int32_t fw,
                              int32_t fh, int32_t as, int32_t bs, int32_t depth, int32_t level,
                              int32_t ds, void* dst) {
    // A second level of 0 selects the one-level row kernel.
    return ipPaintMaskedGray2(st, maskA, maskB, fw, fh, as, bs, depth, level, 0, ds, dst);
}

IPErrorCode ipPaintMaskedGray2(IPWState* st, const void* maskA, const void* maskB, int32_t fw,
                               int32_t fh, int32_t as, int32_t bs, int32_t depth, int32_t level,
                               int32_t level2, int32_t ds, void* dst) {
    const int32_t w = fw - 64, h = fh - 64;
    if (w <= 0) return IPS_OK;
    // Both masks are 1-bit rasters with the same framed size as the destination but with strides
    // of their own.
    const uint8_t* a = image_origin(maskA, as, 1);
    const uint8_t* b = image_origin(maskB, bs, 1);
    // The depth decides the destination's origin; a bad one is refused by the kernel
    // before it writes, so any origin will do for it.
    uint8_t* d = image_origin(dst, ds, depth == 4 || depth == 8 ? depth : 0);
    const auto l1 = static_cast<uint8_t>(level & 0xFF), l2 = static_cast<uint8_t>(level2 & 0xFF);
    // A level above 15 does not fit a 4-bit pixel and is refused; at depth 8 the levels are cut to
    // their low eight bits instead.
    if (depth == 4 && (level < 0 || level > 15 || level2 < 0 || level2 > 15))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    for (int32_t y = 0; y < h; ++y) {
        const IPErrorCode rc =
            level2 == 0
                ? ipPaintMaskedGrayRow(st, a + intptr_t{y} * as, b + intptr_t{y} * bs, w, depth, l1,
                                       d + intptr_t{y} * ds)
                : ipPaintMaskedGray2Row(st, a + intptr_t{y} * as, b + intptr_t{y} * bs, w, depth,
                                        l1, l2, d + intptr_t{y} * ds);
        // The first failing row ends the call, and rows painted before it stay painted.
        if (rc) return rc;
    }
    return IPS_OK;
}

}  // extern "C"
