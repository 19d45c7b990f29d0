// The JPEG toolkit's entropy coding of 8x8 blocks of quantised coefficients (ITU-T T.81
// Annex C and F.1.2, F.2.2): table set-up, plain, thresholded and adaptive block coders,
// the block decoder, optimal tables (Annex K.2), and the scan reader and writer that the
// tools use to walk MCUs across restart intervals.
//
// The decoder reads through a 32-bit buffer filled byte by byte. At a marker (0xFF and a
// non-zero byte) it stops reading and feeds zero bits, counting them; a block that would
// consume one of them reads past the scan data and fails. At a restart boundary the buffer
// is dropped (the pad bits before the marker), the marker checked and the reading resumed.
//
// Exports JP_set_huff_tbls, JP_encode_block, JP_encode_DC, JP_encode_AC, JP_decode_block,
// JP_encode_block_threshold, JP_encode_adaptive_thresholding, JP_design_opt_huff_tables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/jpegtk.h"

namespace imgforge::jpegtk {

// Entry i of a BITS array counts the codes of length i + 1, and the value array lists the symbols
// from shortest code to longest. Here that is one code of 2 bits, five of 3 and one each of 4 to
// 9, which makes the 12 DC categories.
const std::uint8_t std_dc_lum_bits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const std::uint8_t std_dc_lum_val[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
const std::uint8_t std_dc_chr_bits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const std::uint8_t std_dc_chr_val[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// The counts add up to 162: 37 codes of up to 15 bits and 0x7d = 125 of 16 bits. That covers 16
// runs times 10 sizes, plus end of block (0x00) and the run of sixteen zeros (0xF0).
const std::uint8_t std_ac_lum_bits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const std::uint8_t std_ac_lum_val[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
const std::uint8_t std_ac_chr_bits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const std::uint8_t std_ac_chr_val[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

namespace {

// Lies above any byte value, so it stops the reading like a real marker but cannot pass for a
// restart marker in read_mcu.
constexpr int marker_eof = 0x100;  // JPBitStream.marker once the file ended

// Tells whether selector 1 is in use by the MCU layout or by a component. The answer decides
// whether the chrominance specifications are checked and built at all, so a grey image may leave
// them empty.
bool uses_chroma(const JPState& s) {
    for (int b = 0; b < s.mcu_blocks; ++b)
        if (s.block_dc[b] == 1 || s.block_ac[b] == 1) return true;
    for (int i = 0; i < s.components; ++i)
        if (s.comp_dc[i] == 1 || s.comp_ac[i] == 1) return true;
    return false;
}

int spec_count(const std::uint8_t* bits) {
    int n = 0;
    for (int i = 0; i < 16; ++i) n += bits[i];
    return n;
}

// Checks a table specification: count, Kraft inequality and baseline symbols.
bool spec_ok(const std::uint8_t* bits, const std::uint8_t* vals, bool dc) {
    int n = spec_count(bits);
    // 176 is 16 runs times the 11 size values 0 to 10. The limit is tested before any value is
    // read, so the loop over vals below stays inside its array.
    if (n > (dc ? 12 : 176)) return false;
    // After the codes of length l are added, code is the number of l-bit prefixes taken and may
    // not exceed 2^l. Four codes of 2 bits fill the space (4 <= 4); one more of 3 bits gives 4 * 2
    // + 1 = 9 > 8 and is refused.
    std::uint32_t code = 0;
    for (int l = 1; l <= 16; ++l) {
        code += bits[l - 1];
        if (code > (1u << l)) return false;
        code <<= 1;
    }
    // DC categories end at 11 and AC sizes at 10, the baseline limits. The decoder relies on this
    // when it shifts by the size taken from a symbol.
    for (int i = 0; i < n; ++i)
        if ((dc && vals[i] > 11) || (!dc && (vals[i] & 15) > 10)) return false;
    return true;
}

// ITU-T T.81 C.2: canonical codes in HUFFVAL order.
template <class F>
void for_each_code(const std::uint8_t* bits, const std::uint8_t* vals, F f) {
    // Codes count upwards within a length and gain a 0 bit on moving to the next. With the
    // standard luminance DC table, category 0 gets 00, the code then becomes 1 << 1 = 2, so
    // category 1 gets 010, and so on up to 110 for category 5 and 1110 for category 6.
    std::uint32_t code = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        for (int i = 0; i < bits[l - 1]; ++i) f(vals[k++], code++, l);
        code <<= 1;
    }
}

void build_encoder(const std::uint8_t* bits, const std::uint8_t* vals, std::uint16_t* codes,
                   std::uint8_t* lens, int nsyms) {
    // A length of 0 stands for a symbol without a code. The block coders test it before they
    // write, so symbols absent from the specification must keep it.
    std::memset(codes, 0, sizeof(std::uint16_t) * std::size_t(nsyms));
    std::memset(lens, 0, std::size_t(nsyms));
    for_each_code(bits, vals, [&](int sym, std::uint32_t code, int l) {
        if (sym < nsyms) {
            codes[sym] = std::uint16_t(code);
            lens[sym] = std::uint8_t(l);
        }
    });
}

// Both tables are indexed by the next bits of the stream, so one lookup gives symbol and length. A
// code shorter than the index owns all entries that begin with it.
void build_decoder(const std::uint8_t* bits, const std::uint8_t* vals, std::uint8_t* sym_tbl,
                   std::uint8_t* len_tbl, std::uint16_t* fast) {
    std::memset(sym_tbl, 0, 65536);
    std::memset(len_tbl, 0, 65536);
    std::memset(fast, 0, 1024 * sizeof(std::uint16_t));
    // Most codes are short: a 1024-entry table of them stays in the cache.
    for_each_code(bits, vals, [&](int sym, std::uint32_t code, int l) {
        // A fast entry packs the length above the symbol. Since the length is at least 1, an entry
        // of 0 means no code of up to 10 bits fits and the full table must be asked. The code 010
        // fills 2 << 7 = 256 up to 383.
        if (l > 10) return;
        std::uint32_t first = code << (10 - l), count = 1u << (10 - l);
        for (std::uint32_t i = 0; i < count; ++i) fast[first + i] = std::uint16_t((l << 8) | sym);
    });
    // Kraft was checked, so every code's range of prefixes lies inside the table.
    for_each_code(bits, vals, [&](int sym, std::uint32_t code, int l) {
        // An l-bit code covers 2^(16 - l) of the 65536 entries. Prefixes that belong to no code
        // keep length 0, which the block decoder reports as an invalid code.
        std::uint32_t first = code << (16 - l), count = 1u << (16 - l);
        std::memset(sym_tbl + first, sym, count);
        std::memset(len_tbl + first, l, count);
    });
}

// --- decoder bit reading -----------------------------------------------------------

// The decoder's view of an input bit stream, held in locals while a block is decoded.
class BitIn {
public:
    explicit BitIn(JPBitStream& in) : in_(in), bits_(in.bits), nbits_(in.nbits) {}
    // Buffer and count go back to the stream here, on error returns too. Until then in_.bits and
    // in_.nbits are out of date, whereas marker and phantom are changed in the stream directly.
    ~BitIn() {
        in_.bits = bits_;
        in_.nbits = nbits_;
    }
    BitIn(const BitIn&) = delete;
    BitIn& operator=(const BitIn&) = delete;

    unsigned peek16() {
        if (__builtin_expect(nbits_ < 16, 0)) fill();
        // Bits already taken stay above the valid ones in bits_ until they are shifted out, so
        // each read has to mask its result.
        return unsigned(bits_ >> (nbits_ - 16)) & 0xFFFFu;
    }
    void skip(int n) { nbits_ -= n; }
    int get(int n) {
        if (n == 0) return 0;
        if (nbits_ < n) fill();
        nbits_ -= n;
        return int(bits_ >> nbits_) & ((1 << n) - 1);
    }
    // False once the bits taken reach into the zero bits fed past the data; the count
    // only falls behind the fed zeros for good, so checking once per block suffices.
    bool ok() const { return nbits_ >= in_.phantom; }
    unsigned window() const { return nbits_ >= 16 ? unsigned(bits_ >> (nbits_ - 16)) & 0xFFFFu : 0; }

private:
    void fill() {
        // Runs until 57 to 64 bits are held, which is enough for a 16-bit code and its amplitude
        // without another call. This reads ahead of the block being decoded, so the file position
        // does not tell where decoding stands.
        while (nbits_ <= 56) {
            int c = 0;
            // Once a marker is pending the file is left alone, just after the marker's code, and
            // zeros are fed until read_mcu or prime clears the field.
            if (in_.marker) {
                in_.phantom += 8;
            } else {
                c = getc_unlocked(in_.file);
                if (c == EOF) {
                    in_.marker = marker_eof;
                    c = 0;
                    in_.phantom += 8;
                } else if (c == 0xFF) {
                    int n;
                    // Further FF bytes are fill and are skipped. If a 0 follows, the pair was a
                    // stuffed FF and c still holds 0xFF as data; any other byte is a marker and is
                    // kept out of the bit buffer.
                    do n = getc_unlocked(in_.file);
                    while (n == 0xFF);
                    if (n != 0) {
                        in_.marker = n == EOF ? marker_eof : n;
                        c = 0;
                        in_.phantom += 8;
                    }
                }
            }
            bits_ = (bits_ << 8) | std::uint64_t(c);
            nbits_ += 8;
        }
    }

    JPBitStream& in_;
    std::uint64_t bits_;
    int nbits_;
};

// Undoes the amplitude coding of T.81: the lower half of the s-bit values stands for negatives.
// For s = 3, 5 stays 5 because it is at least 4, while 2 becomes 2 - 8 + 1 = -5.
inline int extend(int v, int s) { return v < (1 << (s - 1)) ? v - (1 << s) + 1 : v; }

// The file must stand at the first byte of the scan data when this is called, because the buffer
// is filled at once. Everything left from an earlier scan, including a pending marker, is cleared
// first.
void prime(JPState& s) {
    s.in.file = s.infile;
    s.in.nbits = 0;
    s.in.bits = 0;
    s.in.marker = 0;
    s.in.phantom = 0;
    s.in.lookahead = 0;
    BitIn bits(s.in);
    s.window = bits.peek16();
}

// --- encoder pieces ------------------------------------------------------------------

// Appends n (0-24) bits; whole bytes leave in fours, so up to 31 bits stay held (the
// IO_ routines and the flushes write held whole bytes first).
inline void put_bits(JPBitStream& o, std::uint32_t v, int n) {
    // Bits already written are not cleared from o.bits; they move up and fall out, and the mask on
    // output hides them. At most 31 bits stay held after a call, so a 16-bit code with 10
    // amplitude bits still fits the 64.
    o.bits = (o.bits << n) | (v & ((1u << n) - 1u));
    o.nbits += n;
    if (o.nbits >= 32) {
        for (int i = 0; i < 4; ++i) {
            o.nbits -= 8;
            int b = int(o.bits >> o.nbits) & 0xFF;
            putc_unlocked(b, o.file);
            // A 0 byte follows each FF of coded data so that a decoder does not take it for the
            // start of a marker.
            if (b == 0xFF) putc_unlocked(0, o.file);
        }
    }
}

inline int put_code(JPState& s, std::uint16_t code, int len) {
    put_bits(s.out, code, len);
    return len;
}

int encode_dc(const std::int16_t* block, int sel, JPState& s) {
    // Expects the DC difference in block[0], not the absolute value; ScanWriter does the
    // subtraction before calling.
    int v = block[0];
    int mag = v < 0 ? -v : v;
    // 2047 is the largest magnitude of category 11, the last baseline one. The test also keeps the
    // index within the part of size_cat that holds real sizes.
    if (mag > 2047) return JPLIB_error(&s, "Error: DC difference %d outside baseline range\n", v);
    int size = s.size_cat[mag];
    int len = s.dc_len[sel][size];
    if (len == 0) return JPLIB_error(&s, "Error: no DC Huffman code for category %d\n", size);
    int bits = put_code(s, s.dc_code[sel][size], len);
    if (size) {
        // A negative value is sent as the low bits of v - 1. For -5 the size is 3 and -6 ends in
        // 010, which extend turns back into -5.
        put_bits(s.out, std::uint32_t(v < 0 ? v - 1 : v), size);
        bits += size;
    }
    return bits;
}

// Writes run/size symbol and amplitude; -1 when the symbol has no code.
inline int put_ac(JPState& s, int sel, int run, int v) {
    int mag = v < 0 ? -v : v;
    // Holds the size to 10 so that it fits the low four bits of the symbol. The run must be 15 or
    // less for the same reason, and callers write longer runs as 0xF0 symbols first.
    if (mag > 1023) return JPLIB_error(&s, "Error: AC coefficient %d outside baseline range\n", v);
    int size = s.size_cat[mag];
    int sym = (run << 4) | size;
    int len = s.ac_len[sel][sym];
    if (len == 0) return JPLIB_error(&s, "Error: no AC Huffman code for symbol %02X\n", sym);
    // Code and amplitude go out in one call, the code above the amplitude bits. A run of 2 before
    // -3 gives symbol 0x22 followed by the two bits 00, the low bits of -4.
    put_bits(s.out, (std::uint32_t(s.ac_code[sel][sym]) << size) | (std::uint32_t(v < 0 ? v - 1 : v) & ((1u << size) - 1u)),
             len + size);
    return len + size;
}

// For the symbols that carry no amplitude: end of block (0x00) and sixteen zeros (0xF0).
inline int put_sym(JPState& s, int sel, int sym) {
    int len = s.ac_len[sel][sym];
    if (len == 0) return JPLIB_error(&s, "Error: no AC Huffman code for symbol %02X\n", sym);
    return put_code(s, s.ac_code[sel][sym], len);
}

int encode_ac(const std::int16_t* block, int sel, JPState& s) {
    // The last non-zero coefficient is found first so that trailing zeros cost a single
    // end-of-block symbol and produce no 0xF0 symbols.
    int last = 0;
    for (int k = 63; k > 0; --k)
        if (block[k]) {
            last = k;
            break;
        }
    int bits = 0, run = 0;
    for (int k = 1; k <= last; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        // A run of 20 is written as one 0xF0 for sixteen zeros, and the remaining 4 go into the
        // coefficient's own symbol.
        for (; run > 15; run -= 16) {
            int n = put_sym(s, sel, 0xF0);
            if (n < 0) return -1;
            bits += n;
        }
        int n = put_ac(s, sel, run, block[k]);
        if (n < 0) return -1;
        bits += n;
        run = 0;
    }
    // When coefficient 63 is non-zero the block is full and the decoder stops by count. An
    // end-of-block symbol there would be read as the start of the next block.
    if (last < 63) {
        int n = put_sym(s, sel, 0x00);
        if (n < 0) return -1;
        bits += n;
    }
    return bits;
}

// One non-zero coefficient with the zeros before it, or the closing end-of-block mark. Run may
// grow past 15 when earlier coefficients are dropped; it is split on writing.
struct Entry {
    int size, run, value;
    double distortion;
    bool eob;
};

// The thresholded coder of both kinds; distortion gives D(k) of a coefficient at zigzag k.
template <class Distortion>
int encode_thresholded(const std::int16_t* block, int dc_sel, int ac_sel, float threshold,
                       JPState& s, Distortion distortion) {
    // encode_dc does not check its selector, so both are checked here before anything is written.
    if (dc_sel < 0 || dc_sel > 1 || ac_sel < 0 || ac_sel > 1) return JPLIB_error(&s, "Error: invalid table selector\n");
    int bits = encode_dc(block, dc_sel, s);
    if (bits < 0) return -1;
    Entry list[64];
    int n = 0, run = 0, last = 0;
    for (int k = 1; k < 64; ++k) {
        if (block[k] == 0) {
            ++run;
            continue;
        }
        int mag = block[k] < 0 ? -block[k] : block[k];
        if (mag > 1023) return JPLIB_error(&s, "Error: AC coefficient %d outside baseline range\n", block[k]);
        // Sizes, runs and distortions are gathered for the whole block first, because the decision
        // on one coefficient depends on the one that follows it.
        list[n++] = {s.size_cat[mag], run, block[k], distortion(k), false};
        run = 0;
        last = k;
    }
    if (n == 0) {
        int e = put_sym(s, ac_sel, 0x00);
        return e < 0 ? -1 : bits + e;
    }
    // The mark is the list's last entry and the pass below leaves the last entry alone, so its
    // distortion is not used. If coefficient 63 is non-zero there is no mark, and that coefficient
    // is kept, so the block still ends at 63.
    if (last < 63) list[n++] = {0, 0, 0, 1.0, true};
    const int(*cost)[16] = s.ac_cost[ac_sel];
    std::vector<bool> keep(std::size_t(n), true);
    // A single pass from low to high frequency without going back. Each coefficient is dropped
    // when the bits saved per unit of distortion exceed the threshold, and its run passes to the
    // next entry before that one is judged.
    for (int k = 0; k + 1 < n; ++k) {
        Entry& e = list[k];
        Entry& next = list[k + 1];
        double saving;
        if (!next.eob) {
            int joined = e.run + next.run + 1;  // at most 62: the runs lie inside one block
            // Dropping e lengthens the next run, which changes the price of the next symbol too.
            // With the standard luminance table, two neighbours of value 1 cost 3 + 3 bits and the
            // joined symbol 0x11 costs 5, so 1 bit is saved; at a distortion of 16 the ratio is
            // 0.0625.
            saving = double(cost[e.run][e.size] + cost[next.run][next.size] - cost[joined][next.size]);
            if (threshold < saving / e.distortion) {
                keep[std::size_t(k)] = false;
                next.run = joined;
            }
        } else {
            // Before the end-of-block mark there is no symbol to reprice: the mark is written
            // either way, so the whole cost of e is saved.
            saving = double(cost[e.run][e.size]);
            if (threshold < saving / e.distortion) keep[std::size_t(k)] = false;
        }
    }
    for (int k = 0; k < n; ++k) {
        if (!keep[std::size_t(k)]) continue;
        const Entry& e = list[k];
        if (e.eob) {
            int b = put_sym(s, ac_sel, 0x00);
            if (b < 0) return -1;
            bits += b;
            break;
        }
        int r = e.run;
        // Runs joined by dropped coefficients can reach 62, which takes three 0xF0 symbols and
        // leaves 14.
        for (; r > 15; r -= 16) {
            int b = put_sym(s, ac_sel, 0xF0);
            if (b < 0) return -1;
            bits += b;
        }
        int b = put_ac(s, ac_sel, r, e.value);
        if (b < 0) return -1;
        bits += b;
    }
    return bits;
}

// Looks at the encoder's code lengths, so JP_set_huff_tbls must have built them from the current
// specification first. Complete means all 12 DC categories, both symbols without amplitude and all
// 160 pairs of run and size.
bool tables_complete(const JPState& s, int sel) {
    for (int c = 0; c < 12; ++c)
        if (!s.dc_len[sel][c]) return false;
    if (!s.ac_len[sel][0x00] || !s.ac_len[sel][0xF0]) return false;
    for (int r = 0; r < 16; ++r)
        for (int z = 1; z <= 10; ++z)
            if (!s.ac_len[sel][(r << 4) | z]) return false;
    return true;
}

// ITU-T T.81 K.2 (figures K.1 to K.4): code sizes by merging the two least frequent
// symbols (ties to the higher symbol), lengths above 16 moved down, the reserved code
// point dropped from the longest length. freq: nsyms counts, reserved included.
void optimal_table(std::vector<long> freq, int reserved, std::uint8_t* bits_out, std::uint8_t* vals_out) {
    const int n = int(freq.size());
    // others links the symbols of one tree into a chain, with -1 at its end. The count of a whole
    // tree is kept at the head of its chain.
    std::vector<int> codesize(std::size_t(n), 0), others(std::size_t(n), -1);
    // With counts 5, 1 and a reserved 1, the two ones join first at size 1 each, then the tree of
    // 2 joins the 5. That gives sizes 1, 2 and 2; taking the reserved one away leaves the codes 0
    // and 10, and 11 stays free.
    for (;;) {
        int c1 = -1, c2 = -1;
        long v = 0;
        for (int i = 0; i < n; ++i)
            if (freq[std::size_t(i)] && (c1 < 0 || freq[std::size_t(i)] <= v)) v = freq[std::size_t(i)], c1 = i;
        for (int i = 0; i < n; ++i)
            if (freq[std::size_t(i)] && i != c1 && (c2 < 0 || freq[std::size_t(i)] <= v)) v = freq[std::size_t(i)], c2 = i;
        if (c2 < 0) break;
        freq[std::size_t(c1)] += freq[std::size_t(c2)];
        freq[std::size_t(c2)] = 0;
        // Joining two trees puts each of their symbols one level deeper, so both chains are walked
        // in full. The second is hooked to the end of the first in between.
        ++codesize[std::size_t(c1)];
        while (others[std::size_t(c1)] >= 0) {
            c1 = others[std::size_t(c1)];
            ++codesize[std::size_t(c1)];
        }
        others[std::size_t(c1)] = c2;
        ++codesize[std::size_t(c2)];
        while (others[std::size_t(c2)] >= 0) {
            c2 = others[std::size_t(c2)];
            ++codesize[std::size_t(c2)];
        }
    }
    int bits[64] = {};
    for (int i = 0; i < n; ++i)
        if (codesize[std::size_t(i)]) ++bits[std::min(codesize[std::size_t(i)], 63)];
    // Of two codes at length i, one moves up to their common prefix at i - 1. The other joins a
    // shorter code of length j, which is split into two of length j + 1. The number of codes and
    // the code space used both stay the same.
    for (int i = 63; i > 16; --i)
        while (bits[i] > 0) {
            int j = i - 2;
            while (bits[j] == 0) --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    // The reserved symbol holds one place at the longest length. Removing it leaves the code of
    // all 1 bits unused, as T.81 asks, so pad bits cannot look like a complete code.
    int i = 16;
    while (i > 0 && bits[i] == 0) --i;
    if (i > 0) --bits[i];
    for (int l = 1; l <= 16; ++l) bits_out[l - 1] = std::uint8_t(bits[l]);
    int p = 0;
    // Symbols are ordered by their size before the shortening above. This still fits, because
    // codes are handed out by position and the adjusted counts say how many positions each length
    // gets.
    for (int l = 1; l <= 63; ++l)
        for (int j = 0; j < n; ++j)
            if (codesize[std::size_t(j)] == l && j != reserved) vals_out[p++] = std::uint8_t(j);
}

}  // namespace

// Changes the specifications and their flags, not the built code tables; JP_set_huff_tbls has to
// run before the next block is coded or decoded.
void use_standard_tables(JPState& s) {
    std::memset(s.dc_lum_bits, 0, 16), std::memset(s.dc_lum_val, 0, 16);
    std::memset(s.dc_chr_bits, 0, 16), std::memset(s.dc_chr_val, 0, 16);
    std::memset(s.ac_lum_val, 0, 256), std::memset(s.ac_chr_val, 0, 256);
    std::memcpy(s.dc_lum_bits, std_dc_lum_bits, 16), std::memcpy(s.dc_lum_val, std_dc_lum_val, 12);
    std::memcpy(s.dc_chr_bits, std_dc_chr_bits, 16), std::memcpy(s.dc_chr_val, std_dc_chr_val, 12);
    std::memcpy(s.ac_lum_bits, std_ac_lum_bits, 16), std::memcpy(s.ac_lum_val, std_ac_lum_val, 162);
    std::memcpy(s.ac_chr_bits, std_ac_chr_bits, 16), std::memcpy(s.ac_chr_val, std_ac_chr_val, 162);
    s.have_dc_lum = s.have_dc_chr = s.have_ac_lum = s.have_ac_chr = 1;
}

void complete_tables(JPState& s) {
    // The encoder tables are built first because completeness is judged from their code lengths. A
    // specification that cannot be built has both table pairs replaced.
    if (JP_set_huff_tbls(1, &s, 0) < 0) {
        use_standard_tables(s);
        JP_set_huff_tbls(1, &s, 0);
        return;
    }
    bool changed = false;
    if (!tables_complete(s, 0)) {
        // DC and AC are replaced together even if just one of them lacks a code, since the test
        // covers the pair. Values past the standard ones are zeroed so that nothing of the longer
        // old list remains.
        std::memset(s.dc_lum_val, 0, 16), std::memset(s.ac_lum_val, 0, 256);
        std::memcpy(s.dc_lum_bits, std_dc_lum_bits, 16), std::memcpy(s.dc_lum_val, std_dc_lum_val, 12);
        std::memcpy(s.ac_lum_bits, std_ac_lum_bits, 16), std::memcpy(s.ac_lum_val, std_ac_lum_val, 162);
        changed = true;
    }
    if (uses_chroma(s) && !tables_complete(s, 1)) {
        std::memset(s.dc_chr_val, 0, 16), std::memset(s.ac_chr_val, 0, 256);
        std::memcpy(s.dc_chr_bits, std_dc_chr_bits, 16), std::memcpy(s.dc_chr_val, std_dc_chr_val, 12);
        std::memcpy(s.ac_chr_bits, std_ac_chr_bits, 16), std::memcpy(s.ac_chr_val, std_ac_chr_val, 162);
        changed = true;
    }
    // The codes and costs still belong to the old specification until they are built again.
    if (changed) JP_set_huff_tbls(1, &s, 0);
}

int open_input(JPState& s, FILE* in) {
    s.infile = in;
    if (JP_readheader(&s) < 0) return -1;
    // Building the decoder also fills the bit buffer from the file, so it has to come after the
    // header has been read.
    return JP_set_huff_tbls(0, &s, 1);
}

int pass_on(JPState& to, const JPState& from) {
    // The copy is skipped for one and the same state because memcpy does not allow overlapping
    // memory.
    if (&to != &from) std::memcpy(to.message, from.message, sizeof to.message);
    to.failed = 1;
    return -1;
}

// Two values in this range differ by at most 1023 + 1024 = 2047, which is the largest difference
// encode_dc accepts.
bool dc_in_range(int dc) { return dc >= -1024 && dc <= 1023; }

void pad_scan_bits(JPBitStream& out) {
    IO_outbits_jpeg(0, 0, &out);  // the whole bytes held
    // With 3 bits left over, five 1 bits complete the byte; on a byte boundary nothing is added.
    if (out.nbits > 0) IO_outbits_jpeg(0xFFu, 8 - out.nbits, &out);
    IO_initoutbits(&out);
}

int ScanReader::read_mcu(int mcu, std::int16_t* blocks, int* bits) {
    JPState& s = s_;
    // Restarts fall between MCUs, at multiples of the interval. The first MCU has no marker before
    // it.
    if (interval_ > 0 && mcu > 0 && mcu % interval_ == 0) {
        JPBitStream& in = s.in;
        // What is left before the marker is padding and fed zeros. The phantom count describes
        // bits in the buffer, so it has to be cleared along with them.
        in.nbits = 0;
        in.bits = 0;
        in.phantom = 0;
        int m = in.marker;
        // Reading ahead has normally met the marker already. It is 0 when the last fill ended just
        // before it, and then the marker is read from the file here.
        if (m == 0) {
            int c = getc_unlocked(in.file);
            int n = c;
            if (c == 0xFF) {
                do n = getc_unlocked(in.file);
                while (n == 0xFF);
                m = n == EOF ? marker_eof : n;
            } else {
                return JPLIB_error(&s, "Invalid restart marker placement (FF,Dn->%X,%X)\n", c & 0xFF, 0);
            }
        }
        // Cleared so that the next fill reads from the file again instead of feeding zeros.
        in.marker = 0;
        if (m < 0xD0 || m > 0xD7) return JPLIB_error(&s, "Invalid restart marker placement (FF,Dn->%X,%X)\n", 0xFF, m & 0xFF);
        // Restart markers number from 0 to 7 and start over, so the ninth is D0 again. A wrong
        // number shows that an interval was lost or repeated.
        if (m - 0xD0 != (restarts_ & 7))
            return JPLIB_error(&s, "Invalid RSTm numbering (for %d should be %d)\n", m - 0xD0, restarts_ & 7);
        ++restarts_;
        std::memset(pred_, 0, sizeof pred_);
    }
    for (int b = 0; b < s.mcu_blocks; ++b) {
        std::int16_t* blk = blocks + 64 * b;
        int n = JP_decode_block(blk, s.block_dc[b], s.block_ac[b], &s);
        if (n < 0) {
            // Where it happened goes with the message the decoder printed.
            std::string what = std::string(s.message).substr(0, 160);
            while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
            std::snprintf(s.message, sizeof s.message, "%s (MCU %d, block %d)\n", what.c_str(), mcu, b);
            return -1;
        }
        if (bits) bits[b] = n;
        int c = s.block_comp[b];
        // The decoder delivers DC differences; the running sum per component makes them absolute.
        // The sum is checked as an int before it is narrowed to 16 bits.
        int v = pred_[c] + blk[0];
        if (!dc_in_range(v)) return JPLIB_error(&s, "Error: DC value %d outside baseline range (MCU %d, block %d)\n", v, mcu, b);
        blk[0] = std::int16_t(v);
        pred_[c] = v;
    }
    return 0;
}

void ScanWriter::restart_if_due(int mcu) {
    if (interval_ > 0 && mcu > 0 && mcu % interval_ == 0) {
        // The bits must be padded to a whole byte before the marker, and the predictors return to
        // 0 because read_mcu does the same at this point.
        pad_scan_bits(s_.out);
        IO_outbyte(0xFF, &s_.out);
        IO_outbyte(0xD0 + (restarts_ & 7), &s_.out);
        ++restarts_;
        std::memset(pred_, 0, sizeof pred_);
    }
}

int ScanWriter::write_mcu(int mcu, const std::int16_t* blocks, float threshold) {
    // Must come before the first block, since a restart resets the predictors that the differences
    // below are taken from.
    restart_if_due(mcu);
    int total = 0;
    for (int b = 0; b < s_.mcu_blocks; ++b) {
        std::int16_t blk[64];
        // Works on a copy because the DC is replaced by its difference, while the caller's blocks
        // keep absolute values.
        std::memcpy(blk, blocks + 64 * b, sizeof blk);
        int c = s_.block_comp[b];
        int dc = blk[0];
        blk[0] = std::int16_t(dc - pred_[c]);
        pred_[c] = dc;
        int n = threshold != 0.0f
                    ? JP_encode_block_threshold(blk, s_.block_dc[b], s_.block_ac[b], s_.qtables[s_.block_qt[b]], threshold, &s_)
                    : JP_encode_block(blk, s_.block_dc[b], s_.block_ac[b], &s_);
        if (n < 0) return -1;
        total += n;
    }
    return total;
}

int ScanWriter::finish(bool eoi) {
    pad_scan_bits(s_.out);
    if (eoi) {
        IO_outbyte(0xFF, &s_.out);
        IO_outbyte(0xD9, &s_.out);
    }
    // The results of the single byte writes are not looked at while coding; the stream's error
    // flag collects such failures and is tested here, after the flush.
    if (std::fflush(s_.out.file) != 0 || std::ferror(s_.out.file))
        return JPLIB_error(&s_, "Error: writing the output failed\n");
    return 0;
}

}  // namespace imgforge::jpegtk

using namespace imgforge::jpegtk;

extern "C" {

int JP_set_huff_tbls(int direction, JPState* state, int /*allocate*/) {
    if (!state) return -1;
    JPState& s = *state;
    if (direction != 0 && direction != 1) return JPLIB_error(&s, "Internal error (setting Huffman tables)\n");
    bool chroma = uses_chroma(s);
    // The builders index their tables by code and symbol without further checks, so the
    // specifications are checked before either direction is built. Chrominance counts only when
    // some block or component uses it.
    if (!spec_ok(s.dc_lum_bits, s.dc_lum_val, true) || !spec_ok(s.ac_lum_bits, s.ac_lum_val, false) ||
        (chroma && (!spec_ok(s.dc_chr_bits, s.dc_chr_val, true) || !spec_ok(s.ac_chr_bits, s.ac_chr_val, false))))
        return JPLIB_error(&s, "Error: invalid Huffman table specification\n");
    if (direction == 1) {
        // size_cat gives the number of bits a magnitude needs: 5 gives 3 and 2047 gives 11. From
        // 2048 on it holds 0, and the coders refuse such values before looking them up.
        s.size_cat[0] = 0;
        for (int v = 1; v < 4096; ++v) {
            int n = 0;
            while ((v >> n) != 0) ++n;
            s.size_cat[v] = std::uint8_t(v < 2048 ? n : 0);
        }
        build_encoder(s.dc_lum_bits, s.dc_lum_val, s.dc_code[0], s.dc_len[0], 16);
        build_encoder(s.ac_lum_bits, s.ac_lum_val, s.ac_code[0], s.ac_len[0], 256);
        if (chroma) {
            build_encoder(s.dc_chr_bits, s.dc_chr_val, s.dc_code[1], s.dc_len[1], 16);
            build_encoder(s.ac_chr_bits, s.ac_chr_val, s.ac_code[1], s.ac_len[1], 256);
        } else {
            // Lengths of 0 make a block with selector 1 fail with an error instead of being coded
            // with tables from an earlier set-up.
            std::memset(s.dc_len[1], 0, sizeof s.dc_len[1]);
            std::memset(s.ac_len[1], 0, sizeof s.ac_len[1]);
        }
        // The full price of a coefficient after a run of up to 63 zeros, including amplitude bits
        // and 0xF0 symbols. With the standard luminance table, run 20 and size 3 cost 3 + 16 + 11
        // = 30 bits. The thresholded coder needs runs above 15 for its joined entries.
        for (int t = 0; t < 2; ++t)
            for (int run = 0; run < 64; ++run)
                for (int z = 0; z < 16; ++z)
                    s.ac_cost[t][run][z] = z + s.ac_len[t][((run % 16) << 4) | z] + (run / 16) * s.ac_len[t][0xF0];
        return 0;
    }
    build_decoder(s.dc_lum_bits, s.dc_lum_val, s.dec_sym[JP_TBL_DC_LUM], s.dec_len[JP_TBL_DC_LUM], s.dec_fast[JP_TBL_DC_LUM]);
    build_decoder(s.ac_lum_bits, s.ac_lum_val, s.dec_sym[JP_TBL_AC_LUM], s.dec_len[JP_TBL_AC_LUM], s.dec_fast[JP_TBL_AC_LUM]);
    if (chroma) {
        build_decoder(s.dc_chr_bits, s.dc_chr_val, s.dec_sym[JP_TBL_DC_CHR], s.dec_len[JP_TBL_DC_CHR], s.dec_fast[JP_TBL_DC_CHR]);
        build_decoder(s.ac_chr_bits, s.ac_chr_val, s.dec_sym[JP_TBL_AC_CHR], s.dec_len[JP_TBL_AC_CHR], s.dec_fast[JP_TBL_AC_CHR]);
    } else {
        // The symbol tables can keep their old content, because a symbol is used only when its
        // length or fast entry is non-zero.
        std::memset(s.dec_len[JP_TBL_DC_CHR], 0, 65536);
        std::memset(s.dec_len[JP_TBL_AC_CHR], 0, 65536);
        std::memset(s.dec_fast[JP_TBL_DC_CHR], 0, sizeof s.dec_fast[0]);
        std::memset(s.dec_fast[JP_TBL_AC_CHR], 0, sizeof s.dec_fast[0]);
    }
    if (!s.infile) return JPLIB_error(&s, "Error: no input file\n");
    prime(s);
    return 0;
}

int JP_encode_DC(const std::int16_t* block, int dc_sel, JPState* state) {
    if (!state || !block || dc_sel < 0 || dc_sel > 1) return JPLIB_error(state, "Error: invalid arguments to JP_encode_DC\n");
    return encode_dc(block, dc_sel, *state);
}

int JP_encode_AC(const std::int16_t* block, int ac_sel, JPState* state) {
    if (!state || !block || ac_sel < 0 || ac_sel > 1) return JPLIB_error(state, "Error: invalid arguments to JP_encode_AC\n");
    return encode_ac(block, ac_sel, *state);
}

int JP_encode_block(const std::int16_t* block, int dc_sel, int ac_sel, JPState* state) {
    // The DC code is already in the output when an AC coefficient fails, so after -1 the scan
    // cannot be continued as it stands.
    int d = JP_encode_DC(block, dc_sel, state);
    if (d < 0) return -1;
    int a = JP_encode_AC(block, ac_sel, state);
    return a < 0 ? -1 : d + a;
}

int JP_decode_block(std::int16_t* block, int dc_sel, int ac_sel, JPState* state) {
    if (!state || !block || dc_sel < 0 || dc_sel > 1 || ac_sel < 0 || ac_sel > 1)
        return JPLIB_error(state, "Error: invalid arguments to JP_decode_block\n");
    JPState& s = *state;
    BitIn in(s.in);
    // Only non-zero coefficients are stored below, so the zeros of runs and after the end of block
    // come from this clearing.
    std::memset(block, 0, 64 * sizeof(std::int16_t));
    const int dt = dc_sel ? JP_TBL_DC_CHR : JP_TBL_DC_LUM, at = ac_sel ? JP_TBL_AC_CHR : JP_TBL_AC_LUM;
    const std::uint8_t* asym = s.dec_sym[at];
    const std::uint8_t* alen = s.dec_len[at];
    const std::uint16_t* afast = s.dec_fast[at];
    unsigned w = in.peek16();
    // The upper 10 of the 16 bits index the fast table. A 0 there means a longer code or none,
    // which the full table tells apart.
    unsigned f = s.dec_fast[dt][w >> 6];
    int l, size;
    if (f) {
        l = int(f >> 8);
        size = int(f & 0xFF);
    } else {
        l = s.dec_len[dt][w];
        if (l == 0) return JPLIB_error(&s, "Error: invalid DC Huffman code\n");
        size = s.dec_sym[dt][w];
    }
    in.skip(l);
    int bits = l + size;
    // Stores the difference to the previous DC of the component; read_mcu adds the predictor.
    if (size) block[0] = std::int16_t(extend(in.get(size), size));
    for (int k = 1; k < 64;) {
        w = in.peek16();
        f = afast[w >> 6];
        int sym, amp = -1;
        if (__builtin_expect(f != 0, 1)) {
            l = int(f >> 8);
            sym = int(f & 0xFF);
            size = sym & 15;
            // For a code of 4 bits and size 3 the amplitude is w >> 9, masked to 3 bits, and all 7
            // bits are skipped at once. When they do not fit in 16, amp stays -1 and the amplitude
            // is read after the skip.
            if (l + size <= 16) {  // the amplitude is in the same 16 bits
                amp = int(w >> (16 - l - size)) & ((1 << size) - 1);
                l += size;
            }
        } else {
            l = alen[w];
            if (l == 0) return JPLIB_error(&s, "Error: invalid AC Huffman code\n");
            sym = asym[w];
            size = sym & 15;
        }
        in.skip(l);
        bits += l;
        int run = sym >> 4;
        if (size == 0) {
            // Size 0 with run 15 stands for sixteen zeros; with any other run it ends the block.
            if (run != 15) break;
            // A run may end exactly at 64, as from k = 48, and the loop then stops without an
            // end-of-block symbol. From k = 49 it would leave the block.
            if (k + 16 > 64) return JPLIB_error(&s, "Error: zero run past coefficient 63\n");
            k += 16;
            continue;
        }
        k += run;
        if (k > 63) return JPLIB_error(&s, "Error: zero run past coefficient 63\n");
        if (amp < 0) {
            amp = in.get(size);
            bits += size;
        }
        block[k] = std::int16_t(extend(amp, size));
        ++k;
    }
    // Zeros fed after a marker decode like data, but the loop moves k forward at each turn and so
    // ends anyway. The block is rejected here if it took any of them.
    if (!in.ok()) return JPLIB_error(&s, "Error: scan data ended inside a block\n");
    s.window = in.window();
    return bits;
}

int JP_encode_block_threshold(const std::int16_t* block, int dc_sel, int ac_sel, const std::uint8_t* qtable,
                              float threshold, JPState* state) {
    if (!state || !block || !qtable) return JPLIB_error(state, "Error: invalid arguments to JP_encode_block_threshold\n");
    // Distortion is the dequantised magnitude, so a level of 2 with a table entry of 16 counts 32.
    // Both arrays are indexed by zigzag position.
    return encode_thresholded(block, dc_sel, ac_sel, threshold, *state, [&](int k) {
        int c = block[k];
        return double(c < 0 ? -c : c) * double(qtable[k]);
    });
}

int JP_encode_adaptive_thresholding(const std::int16_t* block, int dc_sel, int ac_sel, const std::uint8_t* qtable,
                                    const float* unquantised, float threshold, const float* weights,
                                    JPState* state) {
    if (!state || !block || !qtable || !unquantised || !weights)
        return JPLIB_error(state, "Error: invalid arguments to JP_encode_adaptive_thresholding\n");
    return encode_thresholded(block, dc_sel, ac_sel, threshold, *state, [&](int k) {
        // The distortion is the growth in weighted squared error when the coefficient becomes
        // zero: u^2 - (u - qc)^2 = (2u - qc) * qc. For u = 10, qc = 8 and weight 1 this is 100 - 4
        // = 96.
        double qc = double(qtable[k]) * double(block[k]);
        double d = (2.0 * double(unquantised[k]) - qc) * double(weights[k]) * qc;
        // The coder divides by this value, so 0 is replaced. A negative value means that zero is
        // closer to the original than qc.
        return d == 0.0 ? 1.0 : d;
    });
}

int JP_design_opt_huff_tables(JPState* state) {
    if (!state || !state->infile) return JPLIB_error(state, "Error: no input to design tables from\n");
    JPState& s = *state;
    long start = s.scan_start;
    std::memset(s.freq_dc_lum, 0, sizeof s.freq_dc_lum);
    std::memset(s.freq_ac_lum, 0, sizeof s.freq_ac_lum);
    std::memset(s.freq_dc_chr, 0, sizeof s.freq_dc_chr);
    std::memset(s.freq_ac_chr, 0, sizeof s.freq_ac_chr);
    // A first pass over the whole scan, using the decoder tables set up from the input. The state
    // must be primed at the first MCU.
    ScanReader reader(s, s.restart_interval);
    std::vector<std::int16_t> blocks(std::size_t(s.mcu_blocks) * 64);
    int pred[JP_MAX_COMPONENTS] = {};
    bool used[4] = {};
    // The symbols the encoder will write for these coefficients, restart by restart.
    for (int m = 0; m < s.mcus; ++m) {
        if (reader.read_mcu(m, blocks.data()) < 0) return -1;
        // The differences are formed again from the absolute DCs and restart at the same MCUs as
        // the reader's, so they match what a writer with this interval will code.
        if (s.restart_interval > 0 && m % s.restart_interval == 0) std::memset(pred, 0, sizeof pred);
        for (int b = 0; b < s.mcu_blocks; ++b) {
            const std::int16_t* blk = &blocks[std::size_t(b) * 64];
            int c = s.block_comp[b];
            int diff = blk[0] - pred[c];
            pred[c] = blk[0];
            // Counts are kept per table rather than per component, since components that share a
            // table share its codes.
            int* fdc = s.block_dc[b] ? s.freq_dc_chr : s.freq_dc_lum;
            int* fac = s.block_ac[b] ? s.freq_ac_chr : s.freq_ac_lum;
            used[s.block_dc[b] ? 1 : 0] = true;
            used[s.block_ac[b] ? 3 : 2] = true;
            int mag = diff < 0 ? -diff : diff;
            // The size is worked out here because size_cat is filled in only when encoder tables
            // are built, which may not have happened yet.
            int cat = 0;
            while ((mag >> cat) != 0) ++cat;
            ++fdc[cat];
            // Follows the same steps as encode_ac, so each counted symbol is one that it would
            // write. A change to one has to be made in the other.
            int run = 0, last = 0;
            for (int k = 63; k > 0; --k)
                if (blk[k]) {
                    last = k;
                    break;
                }
            for (int k = 1; k <= last; ++k) {
                if (!blk[k]) {
                    ++run;
                    continue;
                }
                for (; run > 15; run -= 16) ++fac[0xF0];
                int a = blk[k] < 0 ? -blk[k] : blk[k];
                int size = 0;
                while ((a >> size) != 0) ++size;
                ++fac[(run << 4) | size];
                run = 0;
            }
            if (last < 63) ++fac[0x00];
        }
    }
    auto design = [](int* freq, int nsyms, bool dc, std::uint8_t* bits, std::uint8_t* vals) {
        // Works on a copy, so the raised counts below do not reach the frequencies kept in the
        // state.
        std::vector<long> f(std::size_t(nsyms), 0);
        for (int i = 0; i < nsyms; ++i) f[std::size_t(i)] = freq[i];
        if (dc) {
            // A minimum count of 1 gives unseen symbols a code as well, so blocks changed after
            // this pass can still be coded.
            for (int i = 0; i < 12; ++i) f[std::size_t(i)] = std::max(f[std::size_t(i)], 1L);
            // The reserved symbol has count 1 and the highest index in use. Ties go to the higher
            // index, so it is merged first and gets one of the longest codes; 255 plays this part
            // for AC.
            f[12] = 1;
        } else {
            f[0x00] = std::max(f[0x00], 1L);
            f[0xF0] = std::max(f[0xF0], 1L);
            for (int r = 0; r < 16; ++r)
                for (int z = 1; z <= 10; ++z) f[std::size_t((r << 4) | z)] = std::max(f[std::size_t((r << 4) | z)], 1L);
            f[255] = 1;
        }
        std::memset(bits, 0, 16);
        std::memset(vals, 0, dc ? 16 : 256);
        optimal_table(f, dc ? 12 : 255, bits, vals);
    };
    // A table that no block used keeps its specification, since there are no counts to design it
    // from.
    if (used[0]) design(s.freq_dc_lum, 17, true, s.dc_lum_bits, s.dc_lum_val);
    if (used[2]) design(s.freq_ac_lum, 257, false, s.ac_lum_bits, s.ac_lum_val);
    if (used[1]) design(s.freq_dc_chr, 17, true, s.dc_chr_bits, s.dc_chr_val);
    if (used[3]) design(s.freq_ac_chr, 257, false, s.ac_chr_bits, s.ac_chr_val);
    // Builds the encoder side alone. The decoder tables still match the input's own codes, which
    // are needed to read the scan a second time.
    if (JP_set_huff_tbls(1, &s, 0) < 0) return -1;
    // The counting pass has read the scan to its end. The seek must come before prime, which fills
    // the bit buffer from the current file position.
    if (std::fseek(s.infile, start, SEEK_SET) != 0) return JPLIB_error(&s, "Error: cannot rewind the input to its scan data\n");
    prime(s);
    return 0;
}

}  // extern "C"
