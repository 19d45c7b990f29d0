// MMR coding (ITU-T T.6) and decoding of T.6 and T.4 one- and two-dimensional data.
//
// The run-length code words are the engine's T.4 tables (core/ccitt.h). The decoder's run
// tables are made from them once per process (a function-local static, so decoders on
// several threads may start at once): a code whose first four bits are not all zero is
// found by its first 9 bits, one that begins 0000 by the 9 bits after those zeros, so
// one 13-bit look-ahead finds every code of either colour.
//
// Lines are lists of changing elements. The encoder's lists end with the width three
// times (b1 and b2 may lie past the line); the decoder's begin with -1 (a0 before the
// line) and end with the width twice.
#include "mmr.h"

#include <algorithm>
#include <cstring>

#include "../jbt_internal.h"
#include "core/byteorder.h"
#include "core/ccitt.h"

using namespace imgforge::jbt;

namespace {

namespace ccitt = imgforge::ccitt;

constexpr const char* bad_transitions = "error in line transitions";

JbtResult transitions_error(const JbtState* st) {
    return report_text(st, JBT_ERR_FORMAT, bad_transitions, JBT_ERR_FORMAT);
}

// The zeroed list has no storage and capacity 0, so the first grow_list call allocates. On failure
// the pointer is null, which free_list accepts.
JbtResult new_list(JbtState* st, JbtMMRChangeList** out) {
    *out = static_cast<JbtMMRChangeList*>(st->calloc(1, sizeof(JbtMMRChangeList)));
    return *out ? JBT_OK : report(st, JBT_ERR_NO_MEMORY);
}

// Old positions are not carried over: a list that grows comes back with count 0, while one that is
// large enough keeps its contents. Callers must therefore set the contents afresh in both cases.
JbtResult grow_list(JbtState* st, JbtMMRChangeList* l, intptr_t capacity) {
    if (l->capacity >= capacity) return JBT_OK;
    auto* p = static_cast<int32_t*>(st->malloc(static_cast<std::size_t>(capacity) * sizeof(int32_t)));
    if (!p) return report(st, JBT_ERR_NO_MEMORY);
    // The old block goes only after the new one exists, so a failed allocation leaves the list as
    // it was.
    st->free(l->positions);
    l->positions = p;
    l->capacity = capacity;
    l->count = 0;
    return JBT_OK;
}

void free_list(JbtState* st, JbtMMRChangeList* l) {
    if (!l) return;
    st->free(l->positions);
    st->free(l);
}

// ---- Encoder --------------------------------------------------------------------------

JbtResult put_run(JbtMMREncoder* e, int colour, int32_t run) {
    // A run is split into 2560s, at most one further make-up code and a terminating code. A run of
    // 2700 gives 2560, leaving 140, then make-up 128, then terminating 12.
    const auto term = colour ? ccitt::black_terminating() : ccitt::white_terminating();
    const auto makeup = colour ? ccitt::black_makeup() : ccitt::white_makeup();
    const auto ext = ccitt::extended_makeup();
    JbtResult r;
    while (run >= 2560) {
        // The index is 12, the entry for 2560 in a table that starts at 1792 and goes up by 64.
        const ccitt::Code& c = ext[(2560 - 1792) / 64];
        if ((r = JbtMMR_putBits(c.bits, e, c.len)) != JBT_OK) return r;
        run -= 2560;
    }
    if (run >= 64) {
        // Here run is below 2560, so m is at most 2496. The colour's own table starts at 64, hence
        // index m / 64 - 1 (1728 is entry 26); from 1792 on the shared table is used, where 2496
        // is entry 11.
        const int32_t m = run / 64 * 64;
        const ccitt::Code& c = m <= 1728 ? makeup[static_cast<std::size_t>(m / 64 - 1)]
                                         : ext[static_cast<std::size_t>((m - 1792) / 64)];
        if ((r = JbtMMR_putBits(c.bits, e, c.len)) != JBT_OK) return r;
        run -= m;
    }
    // The terminating code is sent even when 0 pixels are left, because a decoder adds up codes
    // until it meets one. A run of 64 is make-up 64 followed by terminating 0.
    const ccitt::Code& c = term[static_cast<std::size_t>(run)];
    return JbtMMR_putBits(c.bits, e, c.len);
}

// The code word is right-aligned in bits, the form JbtMMR_putBits takes. The table is indexed by
// a1 - b1 + 3, which puts V0 at index 3.
struct VerticalCode {
    uint8_t bits, len;
};
// VL3 VL2 VL1 V0 VR1 VR2 VR3 (T.4 Table 4)
constexpr VerticalCode vertical_codes[7] = {{0x02, 7}, {0x02, 6}, {0x02, 3}, {0x01, 1},
                                      {0x03, 3}, {0x03, 6}, {0x03, 7}};

// ---- Decoder tables -------------------------------------------------------------------

struct RunEntry {
    int16_t run;
    uint8_t len;  // 0: no code
};

struct RunTables {
    RunEntry by_prefix[2][512];  // [colour][first 9 bits]
    RunEntry by_zeros[2][512];   // [colour][9 bits after 0000]

    // Slots that no code fills keep the zero length set here, and decode_run takes that as no
    // match.
    RunTables() : by_prefix{}, by_zeros{} {
        for (int colour = 0; colour < 2; ++colour) {
            // The first value and the step turn a code's place in its table into its run:
            // terminating codes count from 0 by 1, make-up codes from 64 by 64. The extended codes
            // serve both colours, so they go into both halves.
            add(colour, colour ? ccitt::black_terminating() : ccitt::white_terminating(), 0, 1);
            add(colour, colour ? ccitt::black_makeup() : ccitt::white_makeup(), 64, 64);
            add(colour, ccitt::extended_makeup(), 1792, 64);
        }
    }
    void add(int colour, imgforge::span<const ccitt::Code> codes, int first, int step) {
        int run = first;
        for (const ccitt::Code& c : codes) {
            fill(colour, c, run);
            run += step;
        }
    }
    // A code shorter than the index fills all slots that begin with it, so the bits after it do
    // not matter to the lookup. The stored length is the full one, leading zeros included, since
    // that is what must be consumed.
    void fill(int colour, const ccitt::Code& c, int run) {
        // Every T.4 run code longer than 9 bits begins with four zeros.
        const bool zeros = c.len >= 4 && (c.bits >> (c.len - 4)) == 0;
        const int bits = zeros ? c.len - 4 : c.len;
        RunEntry* table = zeros ? by_zeros[colour] : by_prefix[colour];
        // The shift binds tighter than the mask. For the 4-bit code 0111, base is 7 << 5 = 224 and
        // the loop fills 32 slots, 224 to 255. In the zeros table the mask leaves just the part
        // after the four zeros.
        const int base = c.bits << (9 - bits) & 0x1FF;
        for (int i = 0; i < 1 << (9 - bits); ++i)
            table[base + i] = RunEntry{static_cast<int16_t>(run), c.len};
    }
};

const RunTables& run_tables() {
    static const RunTables tables;
    return tables;
}

// none and escape describe no line element: decode_2d leaves its loop on both, and goes on in
// uncompressed mode only if the escape is followed by 111.
enum class Mode : uint8_t { none, vertical, horizontal, pass, escape };
struct ModeEntry {
    Mode mode;
    int8_t offset;  // vertical modes: a1 - b1
    uint8_t len;
};

// Two-dimensional mode codes by their first 7 bits (T.4 Table 4).
struct ModeTable {
    ModeEntry e[128];
    constexpr ModeTable() : e{} {
        // Each test compares only as many leading bits as its code has, so the entries fall into
        // disjoint ranges: 64-127 is V0, 48-63 VR1, 32-47 VL1, 16-31 horizontal, 8-15 pass, and so
        // on down to 0, which is no code.
        for (int v = 0; v < 128; ++v) {
            if (v >> 6 == 1) e[v] = {Mode::vertical, 0, 1};
            else if (v >> 4 == 3) e[v] = {Mode::vertical, 1, 3};
            else if (v >> 4 == 2) e[v] = {Mode::vertical, -1, 3};
            else if (v >> 4 == 1) e[v] = {Mode::horizontal, 0, 3};
            else if (v >> 3 == 1) e[v] = {Mode::pass, 0, 4};
            else if (v >> 1 == 3) e[v] = {Mode::vertical, 2, 6};
            else if (v >> 1 == 2) e[v] = {Mode::vertical, -2, 6};
            else if (v == 3) e[v] = {Mode::vertical, 3, 7};
            else if (v == 2) e[v] = {Mode::vertical, -3, 7};
            else if (v == 1) e[v] = {Mode::escape, 0, 7};
            else e[v] = {Mode::none, 0, 0};
        }
    }
};
constexpr ModeTable mode_table;

// ---- Decoder bit reading --------------------------------------------------------------

// The decoder's bit position while a row is decoded: a 64-bit copy of its buffer, so that
// four bytes go in at a time; loaded from the record and stored back (at most 32 bits,
// whole bytes given back to the data) around each row.
struct Bits {
    const uint8_t* data;
    intptr_t length;
    intptr_t index;  // may pass length: bytes past the data read as 0
    uint64_t buffer;  // next bit in bit 63
    // Counts the unread bits at the top of buffer, including zero bytes fed past the end. The bits
    // below them must be zero, because fill adds new data with OR.
    int count;

    explicit Bits(const JbtMMRDecoder* d)
        : data(d->data), length(d->length), index(d->readIndex),
          buffer(uint64_t{d->bitBuffer} << 32), count(d->bitCount) {}
    // Whole bytes go back until the rest fits the record's 32 bits. With 50 bits held, three bytes
    // are returned, index drops by 3 and 26 bits stay.
    void store(JbtMMRDecoder* d) {
        while (count > 32) {
            count -= 8;
            --index;
        }
        // The returned bytes will be read again, so their bits must be cleared here or the next
        // fill would OR them over stale ones.
        buffer = count ? buffer & ~(~uint64_t{0} >> count) : 0;
        d->readIndex = index;
        d->bitBuffer = static_cast<uint32_t>(buffer >> 32);
        d->bitCount = count;
    }
    void fill() {
        // peek calls this with fewer than 32 bits held, so four more bytes fit and the shift below
        // is at least 1.
        if (length - index >= 4) {
            const uint8_t* p = data + index;
            const uint64_t v = imgforge::load_be32(p);
            buffer |= v << (32 - count);
            index += 4;
            count += 32;
            return;
        }
        // Near the end bytes go in singly, with zeros after the last one. index counts those zeros
        // too, so that store and bytes_consumed can subtract unread bytes in the same way whether
        // or not they were real.
        while (count <= 56) {
            const uint64_t byte = index >= 0 && index < length ? data[index] : 0;
            ++index;
            buffer |= byte << (56 - count);
            count += 8;
        }
    }
    // n is at most 32.
    uint32_t peek(int n) {
        // Either path of fill leaves at least 32 bits, enough for the largest n. n must be at
        // least 1, as a shift by 64 is undefined.
        if (count < n) fill();
        return static_cast<uint32_t>(buffer >> (64 - n));
    }
    // There is no check here: n must not exceed count, which a peek of at least n bits just before
    // guarantees.
    void consume(int n) {
        buffer <<= n;
        count -= n;
    }
    // No one bit is left anywhere: whatever follows is the zeros fed past the data.
    bool exhausted() const { return index >= length && buffer == 0; }
};

// Whole bytes still in the buffer count as unread, a partly used byte as consumed: readIndex 6
// with 19 bits held gives 6 - 2 = 4. The clamp removes zero bytes that were fed past the data.
intptr_t bytes_consumed(const JbtMMRDecoder* d) {
    const intptr_t used = d->readIndex - d->bitCount / 8;
    return std::clamp<intptr_t>(used, 0, d->length);
}

// Zero fill bits before an EOL (T.4 4.1.2).
void skip_fill(Bits& b) {
    while (b.peek(12) == 0 && !b.exhausted()) b.consume(1);
}

// A run of colour: make-up codes add up until a terminating code. Summed runs are held
// at limit so that a stream of make-up codes cannot overflow. -1: no code.
inline int32_t decode_run(Bits& b, const RunTables& t, int colour, int32_t limit) {
    int32_t total = 0;
    for (;;) {
        // Of the 13 bits, v >> 9 is the first four and v >> 4 the first nine. With 0111 followed
        // by zeros v is 0xE00: v >> 9 is 7, so slot 0xE0 = 224 of the prefix table is read.
        const uint32_t v = b.peek(13);
        const RunEntry e = v >> 9 ? t.by_prefix[colour][v >> 4] : t.by_zeros[colour][v & 0x1FF];
        // The unmatched bits are left unread, so decode_1d can test them for the uncompressed-mode
        // code. Make-up codes before them are already consumed.
        if (!e.len) return -1;
        b.consume(e.len);
        total = std::min(total + e.run, limit);
        // Terminating codes stand for 0 to 63, so any entry of 64 or more means that another code
        // follows.
        if (e.run < 64) return total;
    }
}

// more lets decode_row carry on until the width is reached, perhaps with another decoder; stop
// ends the row early with the changes found so far and is no error; fail becomes a format error.
enum class Step { more, stop, fail };

// Carries the position between the three step decoders when a row enters or leaves uncompressed
// mode partway. a0 is -1 before the first pixel.
struct RowState {
    int32_t a0;
    int colour;
    intptr_t bi;  // reference-line index hint
};

// close_line writes its two widths without a check, so it relies on this limit having been kept.
inline bool record(JbtMMRChangeList* l, int32_t pos) {
    if (l->count >= l->capacity - 2) return false;  // room for the closing widths
    l->positions[l->count++] = pos;
    return true;
}

// The list opens with -1 and each later entry flips the colour, so its length gives the current
// one: count 1 is white (0), count 2 black (1).
inline int list_colour(const JbtMMRChangeList* l) { return static_cast<int>((l->count - 1) & 1); }

// Pixels come almost literally here: up to four zeros and a 1 mean that many white pixels and a
// black one, while five zeros and a 1 mean five white pixels alone. The current colour is taken
// from the list, not from s.colour, which is set again on the way out.
Step decode_uncompressed(JbtMMRDecoder* d, Bits& b, RowState& s) {
    const int32_t w = static_cast<int32_t>(d->width);
    JbtMMRChangeList* cl = d->coding;
    if (s.a0 < 0) s.a0 = 0;
    // A change is recorded only where the colour really switches. With a0 at 10 in white, code 001
    // moves a0 to 12, records 12 as the start of black and moves on to 13.
    auto emit = [&](int colour, int32_t n) {
        if (n <= 0) return true;
        if (colour != list_colour(cl)) {
            if (s.a0 < w && !record(cl, s.a0)) return false;
        }
        s.a0 = std::min(s.a0 + n, w);
        return true;
    };
    while (s.a0 < w) {
        const uint32_t v = b.peek(12);
        // v has 12 bits in a 32-bit word, so 20 of the leading zeros are not part of the code: v =
        // 0x080 has 24, which makes 4. A zero v is handled apart because __builtin_clz(0) is
        // undefined.
        const int zeros = v ? __builtin_clz(v) - 20 : 12;
        bool ok = true;
        if (zeros < 5) {
            b.consume(zeros + 1);
            ok = emit(0, zeros) && emit(1, 1);
        } else if (zeros == 5) {
            b.consume(6);
            ok = emit(0, 5);
        } else if (zeros <= 10) {
            // Exit code: six zeros, zeros - 6 white pixels, a 1, then the next colour.
            b.consume(zeros + 1);
            ok = emit(0, zeros - 6);
            // The tag bit names the colour that coded data resumes with. If the list stands at the
            // other colour, a change is recorded at a0, so that the list's parity and s.colour
            // agree again.
            const int tag = static_cast<int>(b.peek(1));
            b.consume(1);
            d->uncompressed = 0;
            if (ok && tag != list_colour(cl) && s.a0 < w && !record(cl, s.a0)) ok = false;
            s.colour = tag;
            if (!ok) return Step::fail;
            return Step::more;
        } else {
            // The EOL itself is not consumed: with the mode cleared, the next decode_row finds it
            // and counts it.
            if (zeros == 11) d->uncompressed = 0;  // an EOL ends the mode and the row
            return Step::stop;
        }
        if (!ok) return Step::fail;
    }
    // Reaching the width does not leave the mode; the next row then starts here again, without
    // looking for an EOL first.
    s.colour = list_colour(cl);
    return Step::more;
}

Step decode_1d(JbtMMRDecoder* d, Bits& b, RowState& s) {
    const int32_t w = static_cast<int32_t>(d->width);
    // Runs are counted from pixel 0, so the position before the line has to become 0 first.
    if (s.a0 < 0) s.a0 = 0;
    while (s.a0 < w) {
        // The limit is what is left of the row, so a0 cannot pass the width.
        const int32_t run = decode_run(b, run_tables(), s.colour, w - s.a0);
        if (run < 0) {
            if (b.peek(12) == 0x00F) {  // 000000001111: uncompressed mode
                b.consume(12);
                d->uncompressed = 1;
                return Step::more;
            }
            return Step::stop;
        }
        s.a0 += run;
        // A change at the width is not recorded, since close_line adds it. Zero-length runs are
        // recorded: a row that begins black stores 0 first, which keeps black starts at odd
        // indices.
        if (s.a0 < w) {
            if (!record(d->coding, s.a0)) return Step::fail;
            s.colour ^= 1;
        }
    }
    return Step::more;
}

// The row's state is held in locals here: positions are stored as int32_t, which the
// compiler would otherwise have to assume they alias.
Step decode_2d(JbtMMRDecoder* d, Bits& bits, RowState& s) {
    Bits b = bits;
    const RunTables& rt = run_tables();
    const int32_t w = static_cast<int32_t>(d->width);
    JbtMMRChangeList* cl = d->coding;
    int32_t* out = cl->positions;
    intptr_t count = cl->count;
    const intptr_t room = cl->capacity - 2;  // the closing widths
    const int32_t* ref = d->reference->positions;
    const intptr_t n = d->reference->count;
    int32_t a0 = s.a0;
    int colour = s.colour;
    intptr_t bi = s.bi;
    Step step = Step::more;
    // b1: the first changing element of the reference line right of a0 and of the colour
    // opposite to a0's (odd indices follow white); b2 the one after it.
    auto find_b1 = [&]() {
        // The index must have the parity of the wanted colour. It steps back rather than forward
        // because a vertical code to the left of b1 can make the element before it the next b1.
        if ((bi & 1) != (colour ^ 1)) bi = bi > 0 ? bi - 1 : bi + 1;
        while (bi < n - 1 && ref[bi] <= a0 && ref[bi] < w) bi += 2;
        // Steps of two can jump past the end; the last entry holds the width, so it serves as b1
        // there.
        if (bi >= n) bi = n - 1;
        return ref[bi];
    };
    auto b2_of = [&]() { return bi + 1 < n ? ref[bi + 1] : w; };
    while (a0 < w) {
        // The bits are only looked at here; each branch consumes its code once it has accepted it.
        const ModeEntry m = mode_table.e[b.peek(7)];
        if (m.mode == Mode::vertical) {
            // A code pointing past the line is held at the width: b1 = 99 with VR3 in a line of
            // 100 gives 100, not 102.
            const int32_t a1 = std::min(find_b1() + m.offset, w);
            // a1 before a0 is no line at all; taking the code again would decode the same
            // bits for ever.
            if (a1 < 0 || (a0 >= 0 && a1 < a0)) {
                step = Step::fail;
                break;
            }
            b.consume(m.len);
            // An a1 at the width adds no entry, as the closing widths stand for it.
            if (a1 < w) {
                if (count >= room) {
                    step = Step::fail;
                    break;
                }
                out[count++] = a1;
            }
            a0 = a1;
            colour ^= 1;
        } else if (m.mode == Mode::horizontal) {
            b.consume(3);
            // In the first horizontal code of a row a0 is still -1, but its run starts at pixel 0.
            const int32_t start = std::max(a0, 0);
            const int32_t r1 = decode_run(b, rt, colour, w - start);
            if (r1 < 0) {
                step = Step::stop;
                break;
            }
            const int32_t a1 = start + r1;
            const int32_t r2 = decode_run(b, rt, colour ^ 1, w - a1);
            if (r2 < 0) {
                step = Step::stop;
                break;
            }
            const int32_t a2 = a1 + r2;
            // Room for both changes is checked before either is written.
            if (count + 2 > room) {
                step = Step::fail;
                break;
            }
            if (a1 < w) out[count++] = a1;
            if (a2 < w) out[count++] = a2;
            // Two runs bring the colour back to where it was, so only the position moves.
            a0 = a2;
        } else if (m.mode == Mode::pass) {
            b.consume(4);
            // Called for its effect on bi, which b2_of reads. A pass code moves a0 below b2
            // without a change in the coding line, so nothing is recorded and the colour stays.
            find_b1();
            a0 = b2_of();
        } else {
            if (m.mode == Mode::escape && b.peek(10) == 0x00F) {  // 0000001111: uncompressed
                b.consume(10);
                d->uncompressed = 1;
            } else {
                // The bits stay unread, so an end-of-block code met here is still there for the
                // next decode_row or for JbtMMR_skipEndCodes.
                step = Step::stop;
            }
            break;
        }
    }
    // The loop is left by break and not by return because the position, list length and bit state
    // must be written back from the locals on all paths.
    s = RowState{a0, colour, bi};
    cl->count = count;
    bits = b;
    return step;
}

// The swap makes the finished line the reference for the next row, and it is also where
// JbtMMR_renderRow looks for it. The coding list then holds old data until JbtMMR_decodeRow resets
// it.
void close_line(JbtMMRDecoder* d) {
    JbtMMRChangeList* cl = d->coding;
    cl->positions[cl->count++] = static_cast<int32_t>(d->width);
    cl->positions[cl->count++] = static_cast<int32_t>(d->width);
    std::swap(d->coding, d->reference);
}

// Sets bits [from, to) of row (MSB-first words).
inline void set_span(uint32_t* row, int32_t from, int32_t to) {
    // The span must not be empty. For from = 30 and to = 35, head covers the last two bits of word
    // 0 and tail the first three of word 1. Bits are only set, so pixels outside the span keep
    // their value.
    int32_t w0 = from >> 5;
    const int32_t w1 = (to - 1) >> 5;
    const uint32_t head = ~0u >> (from & 31);
    const uint32_t tail = ~0u << (31 - ((to - 1) & 31));
    // Within one word only the overlap of the two masks belongs to the span.
    if (w0 == w1) {
        row[w0] |= head & tail;
        return;
    }
    row[w0++] |= head;
    while (w0 < w1) row[w0++] = ~0u;
    row[w1] |= tail;
}

JbtResult check_geometry(const JbtState* st, const uint32_t* row, int32_t width, int32_t height,
                         intptr_t stride, int32_t x, const uint8_t* data, intptr_t length) {
    if (!row || (!data && length > 0)) return report(st, JBT_ERR_NULL_POINTER);
    // The stride has to hold the offset as well as the width: 100 pixels at x = 10 need 141 / 32 =
    // 4 words. The sum is made in 64 bits so that it cannot overflow.
    if (width < 1 || height < 0 || x < 0 || length < 0 ||
        stride < (int64_t{width} + x + 31) / 32)
        return report(st, JBT_ERR_BAD_PARAMETER);
    return JBT_OK;
}

JbtResult decode_rows(JbtMMRDecoder* d, uint32_t* row, int32_t width, int32_t height,
                      intptr_t stride, int32_t x, int32_t last_column, int32_t last_row,
                      const uint8_t* data, intptr_t length, int end_code, int32_t mode) {
    JbtResult r = JbtMMR_setupDecoder(d, data, length, width, mode);
    if (r != JBT_OK) return r;
    // last_row is inclusive. Rows after it are not decoded at all, and -1 gives no rows.
    const int32_t rows =
        static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(height, int64_t{last_row} + 1)));
    // last_column is an inclusive column of the bitmap, while limit counts pixels of the line.
    // With width 100, x = 10 and last_column = 59 it is 60 - 10 = 50. Each line is still decoded
    // in full, because the next one refers to it.
    const int32_t limit =
        static_cast<int32_t>(std::min<int64_t>(int64_t{width} + x, int64_t{last_column} + 1) - x);
    for (int32_t y = 0; y < rows; ++y) {
        if ((r = JbtMMR_decodeRow(d)) != JBT_OK) return r;
        if (limit > 0) JbtMMR_renderRow(d, row + y * stride, x, limit);
    }
    // Taking the end codes here makes the caller's byte count include them.
    if (end_code) JbtMMR_skipEndCodes(d);
    return JBT_OK;
}

JbtResult decode_twin(JbtMMRDecoder* d, uint32_t* row, int32_t width, int32_t height,
                      intptr_t stride, int32_t x, int32_t last_column, int32_t last_row,
                      const uint8_t* data, intptr_t length, int end_code, intptr_t* left,
                      int32_t mode) {
    if (!d) return JBT_ERR_NULL_POINTER;
    JbtResult r = check_geometry(d->state, row, width, height, stride, x, data, length);
    if (r != JBT_OK) {
        // Nothing was read, so the whole input is reported as left.
        if (left) *left = length;
        return r;
    }
    r = decode_rows(d, row, width, height, stride, x, last_column, last_row, data, length,
                    end_code, mode);
    // Also computed after a row that failed, so the caller can see how far decoding got.
    if (left) *left = d->length - bytes_consumed(d);
    return r;
}

}  // namespace

// ---- Encoder --------------------------------------------------------------------------

JbtResult JbtMMR_newLineCoder(JbtMMREncoder** out, JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    auto* e = static_cast<JbtMMREncoder*>(state->calloc(1, sizeof(JbtMMREncoder)));
    if (!e) return report(state, JBT_ERR_NO_MEMORY);
    e->state = state;
    JbtResult r = new_list(state, &e->coding);
    if (r == JBT_OK) r = new_list(state, &e->reference);
    if (r != JBT_OK) {
        // The half-built coder is zeroed apart from what was made, and free_list skips a null
        // list. The caller's pointer is set only on success.
        JbtMMR_freeLineCoder(&e);
        return r;
    }
    *out = e;
    return JBT_OK;
}

// Must run before the first row. A coder can be set up again for another width, and its buffers
// are replaced only when the new width is larger than any before.
JbtResult JbtMMR_setupLineCoder(JbtMMREncoder* e, int32_t width) {
    JbtState* st = e->state;
    if (width < 1) return report(st, JBT_ERR_BAD_PARAMETER);
    if (width > e->allocWidth) {
        // Each changing element costs at most 7 bits of vertical code, and long runs
        // fewer bits than pixels, so a row's code fits in width + 10 bytes.
        const intptr_t words = (intptr_t{width} + 10 + 3) / 4;
        auto* buf = static_cast<uint32_t*>(st->malloc(static_cast<std::size_t>(words) * 4));
        if (!buf) return report(st, JBT_ERR_NO_MEMORY);
        st->free(e->lineBuffer);
        e->lineBuffer = buf;
        e->capacity = words * 4;
        JbtResult r = grow_list(st, e->coding, intptr_t{width} + 4);
        if (r == JBT_OK) r = grow_list(st, e->reference, intptr_t{width} + 4);
        if (r != JBT_OK) return r;
        // Set only when all three buffers have grown, so after a failure the next call tries the
        // allocations again.
        e->allocWidth = width;
    }
    e->width = width;
    e->used = 0;
    e->pendingBits = 0;
    e->pendingWord = 0;
    // Both lists become a white line. JbtMMR_rowChanges swaps them before it fills one, so the
    // first row is coded against white.
    for (JbtMMRChangeList* l : {e->coding, e->reference}) {
        l->count = 1;
        l->positions[0] = l->positions[1] = l->positions[2] = width;
    }
    return JBT_OK;
}

void JbtMMR_freeLineCoder(JbtMMREncoder** pe) {
    if (!pe || !*pe) return;
    JbtMMREncoder* e = *pe;
    JbtState* st = e->state;
    free_list(st, e->coding);
    free_list(st, e->reference);
    st->free(e->lineBuffer);
    st->free(e);
    *pe = nullptr;
}

// Bits collect from the top of pendingWord and move to lineBuffer as a full word. value must have
// no bits set above nbits, or they would spill into bits already written.
JbtResult JbtMMR_putBits(uint32_t value, JbtMMREncoder* e, int nbits) {
    const int room = 32 - e->pendingBits;
    if (nbits < room) {
        e->pendingWord |= value << (room - nbits);
        e->pendingBits += nbits;
        return JBT_OK;
    }
    // Tested before anything changes, so a full buffer leaves the pending bits intact.
    if (e->used + 4 > e->capacity) return report(e->state, JBT_ERR_BUFFER_FULL);
    // With 30 bits pending and a 7-bit code, room is 2 and rest 5: the code's top two bits finish
    // the word and the other five start the next. An exact fit has rest 0, where the shift by 32
    // must be avoided.
    const int rest = nbits - room;
    e->lineBuffer[e->used / 4] = e->pendingWord | value >> rest;
    e->used += 4;
    e->pendingWord = rest ? value << (32 - rest) : 0;
    e->pendingBits = rest;
    return JBT_OK;
}

JbtResult JbtMMR_rowChanges(JbtMMREncoder* e, const uint32_t* row) {
    // The previous row's changes become the reference, so rows must come in order, one call for
    // each JbtMMR_encodeRow.
    std::swap(e->coding, e->reference);
    JbtMMRChangeList* l = e->coding;
    int32_t* pos = l->positions;
    const int32_t w = static_cast<int32_t>(e->width);
    intptr_t n = 0;
    uint32_t prev = 0;  // colour of the pixel before the word, in bit 31
    const int32_t words = (w + 31) / 32;
    for (int32_t k = 0; k < words; ++k) {
        const uint32_t word = row[k];
        const int32_t valid = std::min(32, w - 32 * k);
        // A bit is set where a pixel differs from its left neighbour. For 0x30000000 (pixels 2 and
        // 3 black) the result is 0x28000000: changes at 2, to black, and at 4, back to white.
        uint32_t t = word ^ (word >> 1 | prev);
        // Padding after the last pixel is masked off, so it cannot yield changes past the width.
        if (valid < 32) t &= ~(~0u >> valid);
        // A word of the current colour has no change: skipped whole.
        while (t) {
            const int b = __builtin_clz(t);
            if (n >= l->capacity - 3) return report_text(e->state, JBT_ERR_FORMAT, "invalid data", JBT_ERR_FORMAT);
            pos[n++] = 32 * k + b;
            t &= ~(0x80000000u >> b);
        }
        // The word's last pixel moves to bit 31, where it acts as the left neighbour of the next
        // word's first pixel.
        prev = word << 31;
    }
    if (n > 0 && pos[n - 1] >= w) return report_text(e->state, JBT_ERR_FORMAT, "invalid data", JBT_ERR_FORMAT);
    pos[n] = pos[n + 1] = pos[n + 2] = w;
    l->count = n + 1;
    return JBT_OK;
}

// ai and colour move together, so cur[ai] is the next change after a0. For changes 10 and 15 over
// a white reference of width 100, a1 - b1 is -90: horizontal mode sends white 10 and black 5, then
// a0 = 15, a1 = b1 = 100 and V0 ends the row.
JbtResult JbtMMR_encodeRow(JbtMMREncoder* e, int /*reserved*/) {
    const int32_t w = static_cast<int32_t>(e->width);
    const int32_t* cur = e->coding->positions;
    const int32_t* ref = e->reference->positions;
    int32_t a0 = -1;
    int colour = 0;
    intptr_t ai = 0, bi = 0;
    JbtResult r = JBT_OK;
    while (a0 < w) {
        const int32_t a1 = cur[ai];
        // b1: even indices are changes to black, which follow a white a0.
        if ((bi & 1) != colour) bi = bi > 0 ? bi - 1 : bi + 1;
        while (ref[bi] <= a0 && ref[bi] < w) bi += 2;
        const int32_t b1 = ref[bi];
        const int32_t b2 = ref[bi + 1];
        // Pass mode needs b2 strictly left of a1. Only a0 moves, so the same a1 is tried again
        // against later reference changes.
        if (b2 < a1) {
            if ((r = JbtMMR_putBits(0x1, e, 4)) != JBT_OK) return r;
            a0 = b2;
            continue;
        }
        const int32_t d = a1 - b1;
        if (d >= -3 && d <= 3) {
            const VerticalCode& v = vertical_codes[d + 3];
            if ((r = JbtMMR_putBits(v.bits, e, v.len)) != JBT_OK) return r;
            a0 = a1;
            colour ^= 1;
            ++ai;
            continue;
        }
        // If a1 is already the width, a2 is too, because the list closes with repeated widths, and
        // the second run is 0.
        const int32_t a2 = cur[ai + 1];
        if ((r = JbtMMR_putBits(0x1, e, 3)) != JBT_OK) return r;
        if ((r = put_run(e, colour, a1 - std::max(a0, 0))) != JBT_OK) return r;
        if ((r = put_run(e, colour ^ 1, a2 - a1)) != JBT_OK) return r;
        a0 = a2;
        ai += 2;
    }
    if (a0 != w) return report_text(e->state, -1, "a0 not equal to bpl", -1);
    return JBT_OK;
}

// outLength is the capacity of out on entry and the number of bytes written on return, also when
// coding fails after the coder was made.
JbtResult JbtMMR_encodePage(const uint32_t* firstRow, int32_t width, int32_t rows,
                            intptr_t strideWords, uint8_t* out, intptr_t* outLength, int eofb,
                            JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!outLength || !out || (!firstRow && rows > 0)) return report(state, JBT_ERR_NULL_POINTER);
    if (width < 1 || rows < 0 || strideWords < (width + 31) / 32 || *outLength < 0)
        return report(state, JBT_ERR_BAD_PARAMETER);
    JbtMMREncoder* e = nullptr;
    JbtResult r = JbtMMR_newLineCoder(&e, state);
    if (r != JBT_OK) return r;
    const intptr_t cap = *outLength;
    intptr_t written = 0;
    // Copies the finished words as big-endian bytes.
    auto drain = [&]() {
        // Draining after each row keeps lineBuffer down to one row's code. Up to 31 pending bits
        // stay behind, since T.6 rows follow each other without alignment. The size is checked
        // first, so a row's words are copied whole or not at all.
        if (written + e->used > cap) return JbtResult{JBT_ERR_BUFFER_OVERFLOW};
        for (intptr_t i = 0; i < e->used / 4; ++i) {
            const uint32_t v = e->lineBuffer[i];
            out[written++] = static_cast<uint8_t>(v >> 24);
            out[written++] = static_cast<uint8_t>(v >> 16);
            out[written++] = static_cast<uint8_t>(v >> 8);
            out[written++] = static_cast<uint8_t>(v);
        }
        e->used = 0;
        return JbtResult{JBT_OK};
    };
    r = JbtMMR_setupLineCoder(e, width);
    for (int32_t y = 0; r == JBT_OK && y < rows; ++y) {
        r = JbtMMR_rowChanges(e, firstRow + y * strideWords);
        if (r == JBT_OK) r = JbtMMR_encodeRow(e, 0);
        if (r == JBT_OK) r = drain();
    }
    if (r == JBT_OK && eofb) {
        // The end-of-block mark is two EOL codes, each eleven zeros and a 1.
        r = JbtMMR_putBits(1, e, 12);
        if (r == JBT_OK) r = JbtMMR_putBits(1, e, 12);
        if (r == JBT_OK) r = drain();
    }
    if (r == JBT_OK) {
        // The last bits are padded with zeros to a whole byte: 11 pending bits make 2 bytes.
        const intptr_t tail = (e->pendingBits + 7) / 8;
        if (written + tail > cap) {
            r = JBT_ERR_BUFFER_OVERFLOW;
        } else {
            for (intptr_t i = 0; i < tail; ++i)
                out[written++] = static_cast<uint8_t>(e->pendingWord >> (24 - 8 * i));
        }
    }
    *outLength = written;
    JbtMMR_freeLineCoder(&e);
    return r;
}

// ---- Decoder --------------------------------------------------------------------------

JbtResult JbtMMR_newDecoder(JbtMMRDecoder** out, JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    if (!out) return report(state, JBT_ERR_NULL_POINTER);
    (void)run_tables();  // made before the first decoder is used
    auto* d = static_cast<JbtMMRDecoder*>(state->calloc(1, sizeof(JbtMMRDecoder)));
    if (!d) return report(state, JBT_ERR_NO_MEMORY);
    d->state = state;
    JbtResult r = new_list(state, &d->reference);
    if (r == JBT_OK) r = new_list(state, &d->coding);
    if (r != JBT_OK) {
        // Works on a half-built decoder too, because a list that was not made is null.
        JbtMMR_freeDecoder(&d);
        return r;
    }
    *out = d;
    return JBT_OK;
}

// Starts a new image and drops all state of the one before. Only the pointer to data is kept, so
// the bytes must outlive the decoding of the rows.
JbtResult JbtMMR_setupDecoder(JbtMMRDecoder* d, const uint8_t* data, intptr_t length,
                              int32_t width, int32_t mode) {
    JbtState* st = d->state;
    if (width < 1 || mode < -1 || mode > 1) return report(st, JBT_ERR_BAD_PARAMETER);
    d->data = data;
    // Null data counts as empty input, which reads as zeros.
    d->length = data ? length : 0;
    d->readIndex = 0;
    d->bitBuffer = 0;
    d->bitCount = 0;
    const intptr_t need = intptr_t{width} + 4;
    JbtResult r = grow_list(st, d->reference, need);
    if (r == JBT_OK) r = grow_list(st, d->coding, need);
    if (r != JBT_OK) return r;
    d->width = width;
    d->mode = mode;
    d->uncompressed = 0;
    // T.4 data starts in one-dimensional coding; in the two-dimensional mode the tag bit after
    // each EOL then replaces this value.
    d->oneD = mode != JBT_MMR_MODE_T6;
    d->colour = 0;
    d->endCode = 0;
    // The first row refers to an imaginary white line: -1 and then the width twice.
    d->reference->positions[0] = -1;
    d->reference->positions[1] = d->reference->positions[2] = width;
    d->reference->count = 3;
    d->coding->count = 0;
    return JBT_OK;
}

// Frees the decoder and its two lists; the input data stays with the caller.
void JbtMMR_freeDecoder(JbtMMRDecoder** pd) {
    if (!pd || !*pd) return;
    JbtMMRDecoder* d = *pd;
    JbtState* st = d->state;
    free_list(st, d->reference);
    free_list(st, d->coding);
    st->free(d);
    *pd = nullptr;
}

namespace {

JbtResult decode_row(JbtMMRDecoder* d, Bits& b) {
    const bool t6 = d->mode == JBT_MMR_MODE_T6;
    // In uncompressed mode the bits are pixel codes, so EOLs are left to decode_uncompressed.
    if (!d->uncompressed) {
        if (!t6) skip_fill(b);
        int eols = 0;
        while (b.peek(12) == 1) {
            b.consume(12);
            if (d->mode == JBT_MMR_MODE_T4_2D) {
                d->oneD = static_cast<int32_t>(b.peek(1));
                b.consume(1);
            }
            // Two EOLs in a row end a T.6 block and six end a T.4 page. Once endCode is set, later
            // rows read no bits and come out white.
            if (++eols == (t6 ? 2 : 6)) {
                d->endCode = 1;
                return JBT_OK;
            }
            if (!t6) skip_fill(b);
        }
    }
    const bool two_d = t6 || (d->mode == JBT_MMR_MODE_T4_2D && !d->oneD);
    const int32_t w = static_cast<int32_t>(d->width);
    if (two_d && !d->uncompressed && d->reference->positions[1] >= w && b.peek(1) == 1) {
        b.consume(1);  // V0 over a white reference line: a white row
        return JBT_OK;
    }
    // The hint starts at 1, the reference line's first change to black, as index 0 holds the -1.
    RowState s{-1, 0, 1};
    Step step = Step::more;
    // One row can need several rounds, because entering or leaving uncompressed mode returns here
    // with the width not yet reached.
    while (step == Step::more && s.a0 < w) {
        if (d->uncompressed) {
            step = decode_uncompressed(d, b, s);
        } else if (two_d) {
            step = decode_2d(d, b, s);
        } else {
            step = decode_1d(d, b, s);
        }
    }
    // A stopped row is accepted, and its remainder keeps the colour of the last change. Data that
    // ends too soon therefore gives white rows and JBT_OK.
    return step == Step::fail ? transitions_error(d->state) : JBT_OK;
}

}  // namespace

// Needs JbtMMR_setupDecoder first. The line is closed and swapped on each path, even after an
// error or an end code, so the reference is a complete line for the next row and for rendering.
JbtResult JbtMMR_decodeRow(JbtMMRDecoder* d) {
    JbtMMRChangeList* cl = d->coding;
    cl->count = 0;
    cl->positions[cl->count++] = -1;
    JbtResult r = JBT_OK;
    if (!d->endCode) {
        Bits b(d);
        r = decode_row(d, b);
        b.store(d);
    }
    close_line(d);
    return r;
}

void JbtMMR_renderRow(const JbtMMRDecoder* d, uint32_t* row, int32_t x, int32_t limit) {
    const int32_t* t = d->reference->positions;  // the line just decoded
    const intptr_t n = d->reference->count;
    // Black runs start at odd indices. For -1, 10, 15, 100, 100 the first pair draws 10 to 14 and
    // the second starts at the limit, which ends the loop.
    for (intptr_t i = 1; i + 1 < n; i += 2) {
        const int32_t from = std::max(t[i], 0);
        const int32_t to = std::min(t[i + 1], limit);
        if (from >= limit) break;
        if (from < to) set_span(row, from + x, to + x);
    }
}

void JbtMMR_skipEndCodes(JbtMMRDecoder* d) {
    // When endCode is set, decode_row has already consumed the end codes.
    if (!d->data || d->length == 0 || d->endCode) return;
    const bool t6 = d->mode == JBT_MMR_MODE_T6;
    Bits b(d);
    int k = 0;
    for (; k < (t6 ? 2 : 6); ++k) {
        if (!t6) skip_fill(b);
        if (b.peek(12) != 1) break;
        b.consume(12);
        if (d->mode == JBT_MMR_MODE_T4_2D) b.consume(1);
    }
    b.store(d);
    // Fewer EOLs than a full end mark are still skipped, but do not count as the end.
    if (k == (t6 ? 2 : 6)) d->endCode = 1;
}

JbtResult JbtMMR_decode(uint32_t* firstRow, int32_t width, int32_t height, intptr_t strideWords,
                        int32_t x, int32_t lastColumn, int32_t lastRow, const uint8_t* data,
                        intptr_t length, int endCode, intptr_t* consumed, JbtState* state) {
    if (!state) return JBT_ERR_NULL_POINTER;
    // Cleared first, so that the early error returns report nothing consumed.
    if (consumed) *consumed = 0;
    JbtResult r = check_geometry(state, firstRow, width, height, strideWords, x, data, length);
    if (r != JBT_OK) return r;
    JbtMMRDecoder* d = nullptr;
    if ((r = JbtMMR_newDecoder(&d, state)) != JBT_OK) return r;
    r = decode_rows(d, firstRow, width, height, strideWords, x, lastColumn, lastRow, data, length,
                    endCode, JBT_MMR_MODE_T6);
    // Must be read before the decoder is freed; a failed decode reports its progress as well.
    if (consumed) *consumed = bytes_consumed(d);
    JbtMMR_freeDecoder(&d);
    return r;
}

// Unlike JbtMMR_decode, this works on the caller's decoder, whose lists are reused between images,
// and gives back the bytes left rather than those consumed.
JbtResult g4DecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                    intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                    const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft) {
    return decode_twin(dec, firstRow, width, height, strideWords, x, lastColumn, lastRow, data,
                       length, endCode, bytesLeft, JBT_MMR_MODE_T6);
}

JbtResult g3_1DDecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                       intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                       const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft) {
    return decode_twin(dec, firstRow, width, height, strideWords, x, lastColumn, lastRow, data,
                       length, endCode, bytesLeft, JBT_MMR_MODE_T4_1D);
}

JbtResult g3_2DDecodeC(JbtMMRDecoder* dec, uint32_t* firstRow, int32_t width, int32_t height,
                       intptr_t strideWords, int32_t x, int32_t lastColumn, int32_t lastRow,
                       const uint8_t* data, intptr_t length, int endCode, intptr_t* bytesLeft) {
    return decode_twin(dec, firstRow, width, height, strideWords, x, lastColumn, lastRow, data,
                       length, endCode, bytesLeft, JBT_MMR_MODE_T4_2D);
}
