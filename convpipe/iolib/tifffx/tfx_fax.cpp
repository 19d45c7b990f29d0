// The fax row codec: modified Huffman, T.4 and T.6 rows between coded bytes and framed
// 1-bit rasters, by way of run lists (exports faxDecoder*, faxDecode*, faxEncoder*,
// faxEncode*).
//
// Resuming. The decoder keeps its place at code-word boundaries: a code word is taken
// only once all its bits are held, so when the input runs out inside a row the row coder
// saves where it stands (colour, a0, the run built so far, the horizontal-mode step, the
// index into the reference) together with the bits held, and goes on from there in the
// next call. The encoder codes a row as a fixed sequence of code words; when the output
// fills it records how many of the row's words went out, and the next call runs the row
// again, skipping that many, so nothing is ever taken back from the caller.
//
// Bits are held most significant first in a 64-bit word (no more than 56 bits at a time);
// bytes are taken and given in TIFF fill order 1.
#include "faxcodec.h"

#include "core/byteorder.h"
#include "core/ccitt_codes.h"
#include "core/ccitt_decode.h"
#include "core/ccitt_rows.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

struct FaxDecoder {
    std::int32_t width;
    std::int32_t two_d;
    std::int32_t alignment;
    std::int32_t capacity;  // pairs of one run array
    std::int32_t strip_started;
    std::int32_t stream_open;
    std::int32_t rows_asked;
    std::int32_t rows_done;
    std::int32_t first_row;
    std::int32_t strip_rows;  // rows decoded since the strip began
    std::uint64_t bits_taken; // since the strip began; modified Huffman rows align on it
    std::uint64_t acc;
    std::int32_t nbits;
    // The row coder's place.
    std::int32_t phase;     // 0 row not begun, 1 tag bit due, 2 inside a row
    std::int32_t row_kind;  // 1 one-dimensional, 2 two-dimensional
    std::int32_t colour;
    std::int32_t a0;
    std::int32_t at_start;
    std::int32_t run;
    std::int32_t horiz;     // 0 none, 1 first run due, 2 second run due
    std::int32_t horiz_run; // the first run of a horizontal mode
    std::int32_t npairs;
    std::int32_t bidx;
    std::int32_t codes;     // run or mode codes of the row so far
    std::int32_t cur;       // run array of the row being decoded
};

struct FaxEncoder {
    std::int32_t width;
    std::int32_t two_d;
    std::int32_t k;
    std::int32_t alignment;
    std::int32_t capacity;
    std::int32_t strip_started;
    std::int32_t stream_open;
    std::int32_t rows_asked;
    std::int32_t rows_done;
    std::int32_t first_row;
    std::int32_t strip_rows;
    std::uint64_t bits_out;
    std::uint64_t acc;
    std::int32_t nbits;
    std::int32_t row_ready;   // the current row's runs are extracted
    std::int32_t row_1d;
    std::int32_t codes_done;  // code words of the current row already given out
    std::int32_t nchanges;    // changing elements of the current row
    std::int32_t cur;
    std::int32_t eol_pending; // an EOL call stopped on a full output
};

namespace {

constexpr std::int32_t frame_pixels = 64;
constexpr std::int32_t max_width = imgforge::ccitt::max_width_pixels;
constexpr unsigned max_held_bits = 56;

// The code words of ITU-T T.4 and their lookup, shared with the engine's CCITT codec.
using imgforge::ccitt::DecodeTables;
using imgforge::ccitt::eol_bits;
using imgforge::ccitt::eol_code;
using imgforge::ccitt::Mode;
using imgforge::ccitt::mode_index_bits;
using imgforge::ccitt::ModeEntry;
using imgforge::ccitt::RunEntry;
using imgforge::ccitt::RunKind;

// ---- Run arrays ----
// Each array: the guard pair, up to capacity runs, the end pair and the sentinel.

std::int32_t run_capacity(std::int32_t width) { return (width + 1) / 2; }

template <class State>
IPRunPair* run_array(State* s, std::int32_t which) {
    auto* base = reinterpret_cast<IPRunPair*>(reinterpret_cast<unsigned char*>(s) + sizeof(State));
    return base + std::ptrdiff_t(which) * (s->capacity + 3);
}

template <class State>
std::size_t block_size(std::int32_t width) {
    return sizeof(State) + 2 * std::size_t(run_capacity(width) + 3) * sizeof(IPRunPair);
}

void close_row(IPRunPair* arr, std::int32_t npairs, std::int32_t width) {
    arr[0] = IPRunPair{-1, -1};
    arr[1 + npairs] = IPRunPair{width, width - 1};
    arr[2 + npairs] = IPRunPair{width, INT32_MAX};
}

bool width_ok(std::int32_t framed_width) {
    return framed_width >= frame_pixels && framed_width - frame_pixels <= max_width;
}

std::int32_t percent(std::int32_t done, std::int32_t asked) {
    return asked > 0 ? std::int32_t(std::int64_t(done) * 100 / asked) : 100;
}

// ---- Decoding ----

enum class Step { done, more, fail_code, exhausted, fail_run };

// The input and the bits held. Rows are decoded on a copy of it and of the row's place
// (below), held apart from the decoder's state: the row's stores of runs could alias that
// state, which then would not stay in registers.
struct Reader {
    const std::uint8_t* in;
    std::size_t n;
    std::size_t pos;
    bool final;
    std::uint64_t acc;
    std::int32_t nbits;
    std::uint64_t taken;  // the decoder's bits_taken

    // Takes whole bytes while they fit under max_held_bits; eight or more left take one load.
    void fill() {
        if (nbits <= int(max_held_bits) - 8 && n - pos >= 8) {
            const unsigned bytes = (max_held_bits - unsigned(nbits)) / 8;
            acc = (acc << (8 * bytes)) | (imgforge::load_be64(in + pos) >> (64 - 8 * bytes));
            nbits += int(8 * bytes);
            pos += bytes;
            return;
        }
        while (nbits <= int(max_held_bits) - 8 && pos < n) {
            acc = (acc << 8) | in[pos++];
            nbits += 8;
        }
    }
    // The next k bits (k <= 24), zeros past those held.
    std::uint32_t peek(unsigned k) const {
        const std::uint64_t mask = (std::uint64_t{1} << k) - 1;
        if (nbits >= int(k)) return std::uint32_t((acc >> (nbits - int(k))) & mask);
        return std::uint32_t((acc << (int(k) - nbits)) & mask);
    }
    void take(unsigned k) {
        nbits -= int(k);
        acc &= (std::uint64_t{1} << nbits) - 1;
        taken += k;
    }
    bool ensure(unsigned k) {
        if (nbits < int(k)) fill();
        return nbits >= int(k);
    }
    // The shared end-of-line search's reader.
    bool have(unsigned k) { return ensure(k); }
    void skip(unsigned k) { take(k); }
    // No more bits will come and those held are all zero: the data ran out.
    bool zeros_left() const { return acc == 0; }
    // What to do about a code word that the bits held do not settle.
    Step short_of_bits() const {
        if (!final) return Step::more;
        return zeros_left() ? Step::exhausted : Step::fail_code;
    }
};

// One run code of the colour; more when the bits held do not settle it yet.
[[gnu::always_inline]] inline Step read_run(Reader& r, const DecodeTables& t, std::int32_t colour, RunEntry& e) {
    const unsigned bits = colour ? imgforge::ccitt::black_index_bits : imgforge::ccitt::white_index_bits;
    r.ensure(bits);
    e = t.run(colour, [&r](unsigned k) { return r.peek(k); });
    if (imgforge::ccitt::is_run_code(e.kind) && int(e.len) <= r.nbits) {
        r.take(e.len);
        return Step::done;
    }
    if (r.nbits >= int(bits)) return r.final && r.zeros_left() ? Step::exhausted : Step::fail_code;
    return r.short_of_bits();
}

// Where a row coder stands inside a row (the decoder's fields of the same names).
struct Place {
    std::int32_t width;
    std::int32_t capacity;
    std::int32_t colour;
    std::int32_t a0;
    std::int32_t at_start;
    std::int32_t run;
    std::int32_t horiz;
    std::int32_t horiz_run;
    std::int32_t npairs;
    std::int32_t bidx;
    std::int32_t codes;

    static Place of(const FaxDecoder& d) {
        return Place{d.width, d.capacity, d.colour, d.a0,     d.at_start, d.run,
                     d.horiz, d.horiz_run, d.npairs, d.bidx, d.codes};
    }
    void store(FaxDecoder& d) const {
        d.colour = colour;
        d.a0 = a0;
        d.at_start = at_start;
        d.run = run;
        d.horiz = horiz;
        d.horiz_run = horiz_run;
        d.npairs = npairs;
        d.bidx = bidx;
        d.codes = codes;
    }
};

// Adds the black run [first, last] to the row; touching runs (after a white run of
// length 0) merge, so a row never holds more pairs than its width allows.
[[gnu::always_inline]] inline Step add_black(Place& d, IPRunPair* arr, std::int32_t first, std::int32_t last) {
    if (last < first) return Step::done;
    if (last >= d.width) return Step::fail_run;
    IPRunPair* runs = arr + 1;
    if (d.npairs > 0 && runs[d.npairs - 1].last + 1 >= first) {
        runs[d.npairs - 1].last = last;
        return Step::done;
    }
    // Only a damaged row can come here with the array full; refuse it rather than write on.
    if (d.npairs >= d.capacity) return Step::fail_run;
    runs[d.npairs++] = IPRunPair{first, last};
    return Step::done;
}

void begin_row(FaxDecoder& d, std::int32_t kind) {
    d.phase = 2;
    d.row_kind = kind;
    d.colour = 0;
    d.a0 = 0;
    d.at_start = 1;
    d.run = 0;
    d.horiz = 0;
    d.npairs = 0;
    d.bidx = 0;
    d.codes = 0;
}

// A row of w pixels has at most w + 1 runs and, in two dimensions, about as many modes
// again for the passes; codes beyond that (runs of length 0 advance no column) mean a
// damaged row, which is refused before it can pile up runs.
bool too_many_codes(Place& d) { return ++d.codes > 2 * d.width + 8; }

// One-dimensional row, from where it stands, into arr.
[[gnu::always_inline]] inline Step row_1d(Reader& r, Place& d, IPRunPair* arr, const IPRunPair*) {
    const DecodeTables& t = imgforge::ccitt::decode_tables();
    for (;;) {
        // Fill bits before an EOL are dropped; an EOL ends the row where it stands.
        bool eol = false;
        for (;;) {
            if (!r.ensure(eol_bits)) {
                const std::uint32_t head = r.peek(eol_bits);
                if (head >> 1) break;  // a 1 among the first 11 bits: no EOL can start here
                if (!r.final) return Step::more;
                if (r.nbits == 0 || r.zeros_left()) return Step::exhausted;
                break;
            }
            const std::uint32_t v = r.peek(eol_bits);
            if (v == 0) {
                r.take(1);
                continue;
            }
            eol = v == eol_code;
            break;
        }
        if (eol) {
            // The run being decoded reaches the end of the row; the EOL stays for the next.
            if (d.colour) {
                const Step s = add_black(d, arr, d.a0, d.width - 1);
                if (s != Step::done) return s;
            }
            return Step::done;
        }
        RunEntry e;
        const Step s = read_run(r, t, d.colour, e);
        if (s != Step::done) return s;
        d.run = std::min(d.run + std::int32_t(e.run), d.width + 1);
        if (e.kind == RunKind::makeup) continue;
        if (too_many_codes(d)) return Step::fail_run;
        if (!d.colour) {
            d.a0 = std::min(d.a0 + d.run, d.width);
            d.run = 0;
            if (d.a0 >= d.width) return Step::done;
            d.colour = 1;
        } else {
            const std::int32_t last = d.a0 + d.run - 1;
            const Step b = add_black(d, arr, d.a0, last);
            if (b != Step::done) return b;
            d.a0 = std::max(d.a0, last + 1);
            d.run = 0;
            d.colour = 0;
            if (d.a0 >= d.width) return Step::done;
        }
    }
}

// Two-dimensional row against the reference run list, from where it stands, into arr.
[[gnu::always_inline]] inline Step row_2d(Reader& r, Place& d, IPRunPair* arr, const IPRunPair* ref) {
    const DecodeTables& t = imgforge::ccitt::decode_tables();
    while (d.a0 < d.width) {
        if (d.horiz) {
            const std::int32_t colour = d.horiz == 1 ? d.colour : 1 - d.colour;
            RunEntry e;
            const Step s = read_run(r, t, colour, e);
            if (s != Step::done) return s;
            d.run = std::min(d.run + std::int32_t(e.run), d.width + 1);
            if (e.kind == RunKind::makeup) continue;
            if (d.horiz == 1) {
                d.horiz_run = d.run;
                d.run = 0;
                d.horiz = 2;
                continue;
            }
            const std::int32_t r1 = d.horiz_run, r2 = d.run;
            d.horiz = 0;
            d.run = 0;
            d.at_start = 0;
            const std::int32_t mid = std::min(d.a0 + r1, d.width + 1);
            const std::int32_t end = std::min(mid + r2, d.width + 1);
            const Step b = d.colour ? add_black(d, arr, d.a0, mid - 1) : add_black(d, arr, mid, end - 1);
            if (b != Step::done) return b;
            d.a0 = end;
            continue;
        }
        r.ensure(mode_index_bits);
        const ModeEntry m = t.mode[r.peek(mode_index_bits)];
        // Extensions and end-of-line codes have no place inside a row here.
        const bool coded = imgforge::ccitt::is_row_mode(m.mode);
        if (!coded || int(m.len) > r.nbits) {
            if (r.nbits >= int(mode_index_bits)) return r.final && r.zeros_left() ? Step::exhausted : Step::fail_code;
            return r.short_of_bits();
        }
        r.take(m.len);
        if (too_many_codes(d)) return Step::fail_run;
        if (m.mode == Mode::horizontal) {
            d.horiz = 1;
            d.run = 0;
            continue;
        }
        // b1: the first changing element of the reference right of a0 whose colour is the
        // opposite of a0's, so the start of a black run of the reference when a0 is white
        // and the end of one when it is black; b2 the next. The reference's changing
        // elements rise, so the run is found among its runs alone, from the one of the last
        // search, stepping back only past what a0 passed. The reference's end pair lies
        // right of every a0, which ends the search.
        const std::int32_t a0s = d.at_start ? -1 : d.a0;
        std::int32_t i = d.bidx >> 1;
        std::int32_t b1, b2;
        if (!d.colour) {
            while (i > 0 && ref[i - 1].first > a0s) --i;
            while (ref[i].first <= a0s) ++i;
            b1 = ref[i].first;
            b2 = ref[i].last + 1;
        } else {
            while (i > 0 && ref[i - 1].last >= a0s) --i;
            while (ref[i].last < a0s) ++i;
            b1 = ref[i].last + 1;
            b2 = ref[i + 1].first;
        }
        d.bidx = 2 * i + d.colour;
        if (m.mode == Mode::pass) {
            if (d.colour) {
                const Step b = add_black(d, arr, d.a0, b2 - 1);
                if (b != Step::done) return b;
            }
            d.a0 = b2;
            d.at_start = 0;
            continue;
        }
        const std::int32_t a1 = b1 + m.delta;
        if (a1 < d.a0) return Step::fail_code;
        if (d.colour) {
            const Step b = add_black(d, arr, d.a0, a1 - 1);
            if (b != Step::done) return b;
        }
        d.a0 = std::min(a1, d.width);
        d.colour = 1 - d.colour;
        d.at_start = 0;
    }
    return Step::done;
}

// Runs a row coder on copies of the reader and of the row's place.
template <Step (*Row)(Reader&, Place&, IPRunPair*, const IPRunPair*)>
Step row_on_copy(FaxDecoder& d, Reader& r) {
    IPRunPair* arr = run_array(&d, d.cur);
    const IPRunPair* ref = run_array(&d, 1 - d.cur) + 1;
    Reader local = r;
    Place p = Place::of(d);
    const Step s = Row(local, p, arr, ref);
    p.store(d);
    r = local;
    return s;
}

enum class Coding { mh, t4, t6 };

// T.4: discards bits up to the next EOL and takes it (with the tag bit when the rows may
// be two-dimensional).
Step find_eol(FaxDecoder& d, Reader& r) {
    if (d.phase == 0) {
        if (!imgforge::ccitt::skip_to_eol(r)) return r.final ? Step::exhausted : Step::more;
        d.phase = 1;
    }
    if (!d.two_d) {
        begin_row(d, 1);
        return Step::done;
    }
    if (!r.ensure(1)) return r.final ? Step::exhausted : Step::more;
    const std::uint32_t tag = r.peek(1);
    r.take(1);
    begin_row(d, tag ? 1 : 2);
    return Step::done;
}

IPErrorCode decode(IPWState* state, FaxDecoder* d, Coding coding, void* framed_rows,
                   std::int32_t first_row, std::int32_t row_count, std::int32_t stride,
                   std::int32_t paint_mode, const std::uint8_t* input, std::size_t input_bytes,
                   std::int32_t continue_rows, std::int32_t continue_bits, std::int32_t final,
                   std::int32_t* complete, std::int32_t* used_up, std::int32_t* pct,
                   std::size_t* used) noexcept {
    if (!d || !input || !complete || !used_up || !pct || !used) return IPS_BAD_PARAMETER;
    *complete = 0;
    *used_up = 0;
    *pct = 0;
    *used = 0;
    if (coding == Coding::mh && d->alignment == FAX_ALIGN_NONE) return IPS_BAD_PARAMETER;
    if ((continue_rows && !d->strip_started) || (continue_bits && !d->stream_open)) return IPS_BAD_PARAMETER;
    if (!continue_rows) {
        const std::int64_t row_bytes = (std::int64_t(d->width) + frame_pixels + 31) / 32 * 4;
        if (row_count < 0 || first_row < 0 || (framed_rows && stride < row_bytes)) return IPS_BAD_PARAMETER;
        d->rows_asked = row_count;
        d->rows_done = 0;
        d->first_row = first_row;
        d->strip_started = 1;
    }
    if (!continue_bits) {
        d->acc = 0;
        d->nbits = 0;
        d->bits_taken = 0;
        d->phase = 0;
        d->strip_rows = 0;
        // A new bit stream begins against an all-white reference row.
        close_row(run_array(d, 1 - d->cur), 0, d->width);
        d->stream_open = 1;
    }
    Reader r{input, input_bytes, 0, final != 0, d->acc, d->nbits, d->bits_taken};
    // The bits held go back into the state whenever the call returns.
    auto hold = [&] {
        d->acc = r.acc;
        d->nbits = r.nbits;
        d->bits_taken = r.taken;
    };
    auto close_strip = [&] {
        hold();
        d->strip_started = 0;
        d->stream_open = 0;
    };
    while (d->rows_done < d->rows_asked) {
        Step s = Step::done;
        if (d->phase != 2) {
            if (coding == Coding::t4) {
                // A strip may begin without an EOL when its rows carry no alignment.
                if (d->phase == 0 && d->strip_rows == 0 && r.nbits == 0 && r.taken == 0 &&
                    d->alignment == FAX_ALIGN_NONE && r.pos < r.n && r.in[r.pos] != 0)
                    begin_row(*d, 1);
                else
                    s = find_eol(*d, r);
            } else {
                if (coding == Coding::mh && d->strip_rows > 0) {
                    // Each modified Huffman row starts on the next byte or word of the strip.
                    const unsigned unit = d->alignment == FAX_ALIGN_BYTE ? 8 : 16;
                    while (r.taken % unit) {
                        if (!r.ensure(1)) break;
                        r.take(1);
                    }
                    if (r.taken % unit) s = final ? Step::exhausted : Step::more;
                }
                if (s == Step::done) begin_row(*d, coding == Coding::t6 ? 2 : 1);
            }
        }
        if (s == Step::done)
            s = d->row_kind == 2 ? row_on_copy<row_2d>(*d, r) : row_on_copy<row_1d>(*d, r);
        if (s == Step::more) {
            hold();
            *used_up = 1;
            *pct = percent(d->rows_done, d->rows_asked);
            *used = r.pos;
            return IPS_OK;
        }
        if (s != Step::done) {
            *pct = percent(d->rows_done, d->rows_asked);
            *used = r.pos;
            close_strip();
            return s == Step::exhausted ? IPS_BUFFER_OVERFLOW : IPS_DECODE_ERROR;
        }
        IPRunPair* arr = run_array(d, d->cur);
        close_row(arr, d->npairs, d->width);
        if (framed_rows) {
            auto* row = reinterpret_cast<std::uint32_t*>(static_cast<unsigned char*>(framed_rows) +
                                                         std::ptrdiff_t(d->first_row + d->rows_done) * stride + 4);
            const IPErrorCode pe = ipRunsToRow(state, row, d->width, arr + 1, arr + 1 + d->npairs, paint_mode);
            if (pe != IPS_OK) {
                *pct = percent(d->rows_done, d->rows_asked);
                *used = r.pos;
                close_strip();
                return pe;
            }
        }
        d->phase = 0;
        d->cur = 1 - d->cur;  // the finished row is the next one's reference
        ++d->rows_done;
        ++d->strip_rows;
    }
    // Whole bytes fetched ahead of need go back to the caller's input.
    const std::size_t back = std::min(std::size_t(r.nbits / 8), r.pos);
    r.nbits -= int(back * 8);
    r.acc = r.nbits ? r.acc >> (back * 8) : 0;
    r.acc &= r.nbits ? (std::uint64_t{1} << r.nbits) - 1 : 0;
    r.pos -= back;
    hold();
    *complete = 1;
    *used_up = r.pos == input_bytes;
    *pct = 100;
    *used = r.pos;
    return IPS_OK;
}

// ---- Encoding ----

// The encoder codes a row by the engine's row coders, from its changing elements, kept in
// the room of a run array: a row of p black runs has at most 2p of them, and the array
// room for 2p + 6 numbers.
std::int32_t* change_list(FaxEncoder* e, std::int32_t which) {
    return reinterpret_cast<std::int32_t*>(run_array(e, which));
}

// Turns the npairs black runs at the start of a change list into the row's changing
// elements, in place (run i gives elements 2i and 2i + 1, or just 2i when it reaches the
// width), followed by the width three times; returns their count.
std::int32_t runs_to_changes(std::int32_t* list, std::int32_t npairs, std::int32_t width) {
    const auto* runs = reinterpret_cast<const IPRunPair*>(list);
    std::int32_t n = 0;
    for (std::int32_t i = 0; i < npairs; ++i) {
        const IPRunPair r = runs[i];
        list[n++] = r.first;
        if (r.last + 1 < width) list[n++] = r.last + 1;
    }
    list[n] = list[n + 1] = list[n + 2] = width;
    return n;
}

struct Writer {
    FaxEncoder& e;
    std::uint8_t* out;
    std::size_t room;
    std::size_t pos;
    std::int32_t skip;   // code words of the row already given out in earlier calls
    std::int32_t index;  // code words of the row passed so far

    void drain() {
        while (e.nbits >= 8 && pos < room) {
            e.nbits -= 8;
            out[pos++] = std::uint8_t(e.acc >> e.nbits);
        }
        e.acc &= e.nbits ? (std::uint64_t{1} << e.nbits) - 1 : 0;
    }
    bool put(std::uint32_t bits, unsigned len) {
        if (skip > 0) {
            --skip;
            ++index;
            return true;
        }
        drain();
        if (e.nbits + int(len) > int(max_held_bits)) return false;
        e.acc = (e.acc << len) | bits;
        e.nbits += int(len);
        e.bits_out += len;
        ++index;
        drain();
        return true;
    }
    // Zero bits up to the next multiple of unit bits of the strip.
    bool pad(unsigned unit) {
        if (skip > 0) return put(0, 0);
        return put(0, unsigned((unit - e.bits_out % unit) % unit));
    }
    std::uint64_t bits_written() const { return e.bits_out; }
};

IPErrorCode encode(IPWState* state, FaxEncoder* e, Coding coding, const void* framed_rows,
                   std::int32_t framed_width, std::int32_t first_row, std::int32_t row_count,
                   std::int32_t stride, std::uint8_t* output, std::size_t room,
                   std::int32_t continue_rows, std::int32_t continue_bits, std::int32_t reset,
                   std::int32_t* complete, std::int32_t* full, std::int32_t* pct,
                   std::size_t* written) noexcept {
    if (!e || !output || !complete || !full || !pct || !written) return IPS_BAD_PARAMETER;
    *complete = 0;
    *full = 0;
    *pct = 0;
    *written = 0;
    if (framed_width != e->width + frame_pixels) return IPS_BAD_PARAMETER;
    if (e->width == 0) {
        *complete = 1;
        *pct = 100;
        return IPS_OK;
    }
    if ((continue_rows && !e->strip_started) || (continue_bits && !e->stream_open)) return IPS_BAD_PARAMETER;
    if (!continue_rows) {
        const std::int64_t row_bytes = (std::int64_t(framed_width) + 31) / 32 * 4;
        if (!framed_rows || row_count < 0 || first_row < 0 || stride < row_bytes) return IPS_BAD_PARAMETER;
        e->rows_asked = row_count;
        e->rows_done = 0;
        e->first_row = first_row;
        e->row_ready = 0;
        e->strip_started = 1;
    } else if (!framed_rows) {
        return IPS_BAD_PARAMETER;
    }
    if (!continue_bits) {
        e->acc = 0;
        e->nbits = 0;
        e->bits_out = 0;
        e->strip_rows = 0;
        e->row_ready = 0;
        e->eol_pending = 0;
        runs_to_changes(change_list(e, 1 - e->cur), 0, e->width);
        e->stream_open = 1;
    }
    Writer w{*e, output, room, 0, 0, 0};
    while (e->rows_done < e->rows_asked) {
        std::int32_t* changes = change_list(e, e->cur);
        if (!e->row_ready) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(
                static_cast<const unsigned char*>(framed_rows) +
                std::ptrdiff_t(e->first_row + e->rows_done) * stride + 4);
            auto* runs = reinterpret_cast<IPRunPair*>(changes);
            IPRunPair* end = nullptr;
            const IPErrorCode re = ipRowToRuns(state, row, e->width - 1, 0, runs, e->capacity, 0, &end);
            if (re != IPS_OK) return re;
            e->nchanges = runs_to_changes(changes, std::int32_t(end - runs), e->width);
            // The first row of a strip, and then one in every K, is one-dimensional.
            e->row_1d = coding == Coding::mh || (coding == Coding::t4 && (!e->two_d || e->strip_rows % e->k == 0));
            e->row_ready = 1;
            e->codes_done = 0;
        }
        w.skip = e->codes_done;
        w.index = 0;
        const std::int32_t* ref = change_list(e, 1 - e->cur);
        bool ok = true;
        if (coding == Coding::t4)
            ok = imgforge::ccitt::code_eol(w, e->alignment == FAX_ALIGN_BYTE, e->two_d ? (e->row_1d ? 1 : 0) : -1);
        if (ok)
            ok = e->row_1d ? imgforge::ccitt::code_row_1d(w, changes, e->nchanges, e->width)
                           : imgforge::ccitt::code_row_2d(w, changes, ref, e->width);
        if (ok && coding == Coding::mh) ok = w.pad(e->alignment == FAX_ALIGN_BYTE ? 8 : 16);
        if (!ok) {
            e->codes_done = w.index;
            *full = 1;
            *pct = percent(e->rows_done, e->rows_asked);
            *written = w.pos;
            return IPS_OK;
        }
        e->row_ready = 0;
        e->cur = 1 - e->cur;
        ++e->rows_done;
        ++e->strip_rows;
    }
    w.drain();
    *complete = 1;
    *full = w.pos == room;
    *pct = 100;
    *written = w.pos;
    if (coding == Coding::mh && reset) {
        e->strip_started = 0;
        e->stream_open = 0;
    }
    return IPS_OK;
}

template <class State>
IPErrorCode size_of(std::int32_t framed_width, std::size_t* size) {
    if (!size || !width_ok(framed_width)) return IPS_BAD_PARAMETER;
    *size = block_size<State>(framed_width - frame_pixels);
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode faxDecoderSize(IPWState*, std::int32_t framedWidth, std::size_t* size) {
    return size_of<FaxDecoder>(framedWidth, size);
}

IPErrorCode faxDecoderInit(IPWState*, FaxDecoder* decoder, std::int32_t framedWidth,
                           std::int32_t twoDimensional, std::int32_t alignment, std::size_t blockSize) {
    if (!decoder || !width_ok(framedWidth) || alignment < 0 || alignment > 2) return IPS_BAD_PARAMETER;
    const std::int32_t width = framedWidth - frame_pixels;
    if (blockSize < block_size<FaxDecoder>(width)) return IPS_BAD_PARAMETER;
    auto* d = new (decoder) FaxDecoder{};
    d->width = width;
    d->two_d = twoDimensional != 0;
    d->alignment = alignment;
    d->capacity = run_capacity(width);
    close_row(run_array(d, 0), 0, width);
    close_row(run_array(d, 1), 0, width);
    return IPS_OK;
}

IPErrorCode faxDecodeMH(IPWState* state, FaxDecoder* decoder, void* framedRows, std::int32_t firstRow,
                        std::int32_t rowCount, std::int32_t strideBytes, std::int32_t paintMode,
                        const std::uint8_t* input, std::size_t inputBytes, std::int32_t continueRows,
                        std::int32_t continueBits, std::int32_t final, std::int32_t* complete,
                        std::int32_t* inputUsedUp, std::int32_t* percentDone, std::size_t* bytesUsed) {
    return decode(state, decoder, Coding::mh, framedRows, firstRow, rowCount, strideBytes, paintMode,
                  input, inputBytes, continueRows, continueBits, final, complete, inputUsedUp,
                  percentDone, bytesUsed);
}

IPErrorCode faxDecodeT4(IPWState* state, FaxDecoder* decoder, void* framedRows, std::int32_t firstRow,
                        std::int32_t rowCount, std::int32_t strideBytes, std::int32_t paintMode,
                        const std::uint8_t* input, std::size_t inputBytes, std::int32_t continueRows,
                        std::int32_t continueBits, std::int32_t final, std::int32_t* complete,
                        std::int32_t* inputUsedUp, std::int32_t* percentDone, std::size_t* bytesUsed) {
    return decode(state, decoder, Coding::t4, framedRows, firstRow, rowCount, strideBytes, paintMode,
                  input, inputBytes, continueRows, continueBits, final, complete, inputUsedUp,
                  percentDone, bytesUsed);
}

IPErrorCode faxDecodeT6(IPWState* state, FaxDecoder* decoder, void* framedRows, std::int32_t firstRow,
                        std::int32_t rowCount, std::int32_t strideBytes, std::int32_t paintMode,
                        const std::uint8_t* input, std::size_t inputBytes, std::int32_t continueRows,
                        std::int32_t continueBits, std::int32_t final, std::int32_t* complete,
                        std::int32_t* inputUsedUp, std::int32_t* percentDone, std::size_t* bytesUsed) {
    return decode(state, decoder, Coding::t6, framedRows, firstRow, rowCount, strideBytes, paintMode,
                  input, inputBytes, continueRows, continueBits, final, complete, inputUsedUp,
                  percentDone, bytesUsed);
}

IPErrorCode faxDecoderLastRow(IPWState*, FaxDecoder* decoder, const IPRunPair** runs) {
    if (!decoder || !runs) return IPS_BAD_PARAMETER;
    // After each row the arrays swap, so the finished row sits in the other one.
    *runs = run_array(decoder, 1 - decoder->cur);
    return IPS_OK;
}

IPErrorCode faxEncoderSize(IPWState*, std::int32_t framedWidth, std::size_t* size) {
    return size_of<FaxEncoder>(framedWidth, size);
}

IPErrorCode faxEncoderInit(IPWState*, FaxEncoder* encoder, std::int32_t framedWidth,
                           std::int32_t twoDimensional, std::int32_t k, std::int32_t alignment,
                           std::size_t blockSize) {
    if (!encoder || !width_ok(framedWidth) || alignment < 0 || alignment > 2) return IPS_BAD_PARAMETER;
    if (twoDimensional && k != 2 && k != 4) return IPS_BAD_PARAMETER;
    const std::int32_t width = framedWidth - frame_pixels;
    if (blockSize < block_size<FaxEncoder>(width)) return IPS_BAD_PARAMETER;
    auto* e = new (encoder) FaxEncoder{};
    e->width = width;
    e->two_d = twoDimensional != 0;
    e->k = twoDimensional ? k : 1;
    e->alignment = alignment;
    e->capacity = run_capacity(width);
    runs_to_changes(change_list(e, 0), 0, width);
    runs_to_changes(change_list(e, 1), 0, width);
    return IPS_OK;
}

IPErrorCode faxEncodeMH(IPWState* state, FaxEncoder* encoder, const void* framedRows,
                        std::int32_t framedWidth, std::int32_t firstRow, std::int32_t rowCount,
                        std::int32_t strideBytes, std::uint8_t* output, std::size_t room,
                        std::int32_t continueRows, std::int32_t continueBits, std::int32_t reset,
                        std::int32_t* complete, std::int32_t* outputFull, std::int32_t* percentDone,
                        std::size_t* bytesWritten) {
    if (encoder && encoder->alignment == FAX_ALIGN_NONE) return IPS_BAD_PARAMETER;
    return encode(state, encoder, Coding::mh, framedRows, framedWidth, firstRow, rowCount, strideBytes,
                  output, room, continueRows, continueBits, reset, complete, outputFull, percentDone,
                  bytesWritten);
}

IPErrorCode faxEncodeT4(IPWState* state, FaxEncoder* encoder, const void* framedRows,
                        std::int32_t framedWidth, std::int32_t firstRow, std::int32_t rowCount,
                        std::int32_t strideBytes, std::uint8_t* output, std::size_t room,
                        std::int32_t continueRows, std::int32_t continueBits, std::int32_t* complete,
                        std::int32_t* outputFull, std::int32_t* percentDone, std::size_t* bytesWritten) {
    return encode(state, encoder, Coding::t4, framedRows, framedWidth, firstRow, rowCount, strideBytes,
                  output, room, continueRows, continueBits, 0, complete, outputFull, percentDone,
                  bytesWritten);
}

IPErrorCode faxEncodeT6(IPWState* state, FaxEncoder* encoder, const void* framedRows,
                        std::int32_t framedWidth, std::int32_t firstRow, std::int32_t rowCount,
                        std::int32_t strideBytes, std::uint8_t* output, std::size_t room,
                        std::int32_t continueRows, std::int32_t continueBits, std::int32_t* complete,
                        std::int32_t* outputFull, std::int32_t* percentDone, std::size_t* bytesWritten) {
    return encode(state, encoder, Coding::t6, framedRows, framedWidth, firstRow, rowCount, strideBytes,
                  output, room, continueRows, continueBits, 0, complete, outputFull, percentDone,
                  bytesWritten);
}

IPErrorCode faxEncodeEOL(IPWState*, FaxEncoder* encoder, std::int32_t fill, std::int32_t tag,
                         std::uint8_t* output, std::size_t room, std::size_t* bytesWritten) {
    if (!encoder || !output || !bytesWritten || tag < 0 || tag > 2) return IPS_BAD_PARAMETER;
    *bytesWritten = 0;
    Writer w{*encoder, output, room, 0, 0, 0};
    if (!encoder->eol_pending) {
        w.drain();
        const unsigned fill_bits = fill == 0 ? imgforge::ccitt::eol_fill_bits(encoder->bits_out) : 0;
        const unsigned len = fill_bits + eol_bits + (tag ? 1u : 0u);
        if (encoder->nbits + int(len) > int(max_held_bits)) {
            *bytesWritten = w.pos;
            return IPS_BUFFER_OVERFLOW;
        }
        std::uint32_t bits = eol_code;
        if (tag) bits = (bits << 1) | (tag == 1 ? 1u : 0u);
        w.put(bits, len);
        encoder->eol_pending = 1;
    }
    w.drain();
    *bytesWritten = w.pos;
    if (encoder->nbits >= 8) return IPS_BUFFER_OVERFLOW;
    encoder->eol_pending = 0;
    return IPS_OK;
}

IPErrorCode faxEncodeFlush(IPWState*, FaxEncoder* encoder, std::uint8_t* output, std::size_t room,
                           std::size_t* bytesWritten) {
    if (!encoder || !output || !bytesWritten) return IPS_BAD_PARAMETER;
    Writer w{*encoder, output, room, 0, 0, 0};
    if (encoder->nbits % 8) {
        const unsigned pad = unsigned(8 - encoder->nbits % 8);
        encoder->acc <<= pad;
        encoder->nbits += int(pad);
        encoder->bits_out += pad;
    }
    w.drain();
    *bytesWritten = w.pos;
    return encoder->nbits ? IPS_BUFFER_OVERFLOW : IPS_OK;
}

}  // extern "C"
