// The LZW codec: exports LZWInit, LZWUpdateInputBuffer, LZWUpdateOutputBuffer,
// LZWReadInputBuffer, LZWReadOutputBuffer, LZWAssertEndOfData, LZWReadEndOfData,
// LZWReset, LZWFree, LZWWrite and LZWRead (the codec tied to an engine byte stream), and
// the whole-buffer helpers of lzw.h.
//
// Each coding routine is resumable: it copies the codec's saved words into locals, runs
// until the input is used up, the output is full or the stream ends, and writes the locals
// back. Between calls all that is pending is held in the bit buffer (at most 32 bits: a
// routine never adds a code while a whole byte is still waiting), in the blocked encoder's
// staging block, or, for the decoder, as the code whose string was cut short by the output
// and the count of its bytes already written.
//
// The dialects are template parameters, so the per-byte loops carry no tests of the bit
// order or the sub-blocks beyond their own.
//
// The decoder's table keeps each string's prefix, last byte and length, which is all a
// resumed call needs. It also notes where in the decoded stream each string lies (a new
// string is the previous one plus a byte, and the previous one lies right behind the
// current output position), so a string is copied as a block rather than walked down its
// prefix chain byte by byte: from the output when it was written in this call, else from
// the decoder's own copy of the latest output since the table was cleared (the caller's
// earlier buffers may have gone or changed). Only a string that copy misses is walked.
#include "codecs/lzw.h"

#include <algorithm>
#include <cstring>

#include "codecs/codec_buffers.h"
#include "core/byteorder.h"
#include "core/memory.h"

namespace imgforge::lzw {
namespace {

constexpr int max_code_bits = 12;
constexpr int code_limit = LZW_CODE_LIMIT;
constexpr int staging_bytes = 256;  // a length byte and up to 255 code bytes

// The most output the decoder keeps between calls. The strings of a table cleared every
// 4096 codes lie in far less for most data; only very long strings (long runs) outgrow
// it, and those it misses are walked.
constexpr std::uint32_t window_limit = std::uint32_t(1) << 18;
// Room past the kept bytes for the copies' 32-byte steps, which read past a string's end.
constexpr std::uint32_t window_slack = 32;

// One decoder string, all that a code needs in one place. Positions count the bytes
// decoded since the stream began, modulo 2^32; the strings of one table lie within a few
// megabytes of each other, so differences of positions are exact.
struct Entry {
    std::uint32_t where;  // position of the string's first byte
    std::int16_t prefix;  // the string without its last byte; -1 for a root
    std::int16_t length;
    std::uint8_t last;    // its last byte
    std::uint8_t first;   // its first byte
    std::uint16_t unused;
};

// The decoder's table record (LZWCodec.table points at it): the entries, then the copy of
// the latest output that lets a resumed call copy strings decoded before it.
struct DecoderStore {
    Entry entries[code_limit];
    std::uint8_t* window;              // owned: the stream's bytes before position produced
    std::uint32_t window_length;
    std::uint32_t window_capacity;
    std::uint32_t produced;            // bytes decoded so far
    std::uint32_t table_start;         // position of the first string after the last clear
    std::uint32_t previous_at;         // position of the previous string
    // Set by a caller that leaves each call's output in place until the next call begins:
    // the window's copy is then put off to that call, and skipped when its output continues
    // right behind the last (run_end), where the run's bytes are read in place.
    bool outputs_kept;
    const std::uint8_t* run_end;       // end of the last call's output; null for none
    std::uint32_t run_length;          // bytes of output right behind run_end, which follow
                                       // the window's; at most window_limit
};

DecoderStore& store_of(const LZWCodec& c) { return *reinterpret_cast<DecoderStore*>(c.table); }

// The encoder's table is open-addressed: 8192 16-bit slots, each 0 (free) or the code of a
// string, and beside them each code's key, prefix << 8 | byte. A slot is found from the
// prefix shifted once and a mix of the byte, which is known early, so the chain from one
// string's code to the next look-up is as short as in a direct table of 4096 x 2^n codes;
// but at 32 KB the table stays in the first-level cache, where the direct one (2 MB for
// bytes) misses on nearly every look-up in pages of many colours.
constexpr int hash_bits = 13;
constexpr std::uint32_t hash_slots = 1u << hash_bits;

// Codes 0 to 3 never name a string with a prefix, so 0 marks a free slot.
inline std::uint32_t home_slot(std::uint32_t prefix, std::uint32_t byte) {
    return (prefix << 1) ^ ((byte * 0x9E3779B1u) >> (32 - hash_bits));
}

// The working values of a routine, loaded from LZWCodec.saved and stored back on return.
struct EncoderRegs {
    int pending;          // bits waiting in buffer
    std::uint32_t buffer;
    int width;
    int next_free;
    int prefix;
    int copy_position;    // blocked: next byte of the staged block to copy out
    int write_position;   // blocked: next free slot of the staging block (1 to 256)
    int block_end;        // blocked: end of the staged block being copied out; 0 for none
};

struct DecoderRegs {
    int pending;
    std::uint32_t buffer;
    int width;
    int next_free;
    int code;             // the code whose string is being written
    int written;          // bytes of that string already written
    int previous;         // -1 after a clear code
    int first_byte;       // first byte of the previous string
    int block_left;       // blocked: data bytes left in the current sub-block
};

EncoderRegs load_encoder(const LZWCodec& c) {
    const intptr_t* s = c.saved;
    return {int(s[0]), std::uint32_t(s[1]), int(s[2]), int(s[3]),
            int(s[4]), int(s[5]),          int(s[6]), int(s[7])};
}

void store_encoder(LZWCodec& c, const EncoderRegs& r) {
    intptr_t* s = c.saved;
    s[0] = r.pending;
    s[1] = intptr_t(r.buffer);
    s[2] = r.width;
    s[3] = r.next_free;
    s[4] = r.prefix;
    s[5] = r.copy_position;
    s[6] = r.write_position;
    s[7] = r.block_end;
}

// The decoder has nine values for eight words: the first byte and the bytes left in the
// sub-block share the last one.
DecoderRegs load_decoder(const LZWCodec& c) {
    const intptr_t* s = c.saved;
    return {int(s[0]), std::uint32_t(s[1]), int(s[2]), int(s[3]), int(s[4]),
            int(s[5]), int(s[6]),          int(s[7] & 0xFF), int(s[7] >> 8)};
}

void store_decoder(LZWCodec& c, const DecoderRegs& r) {
    intptr_t* s = c.saved;
    s[0] = r.pending;
    s[1] = intptr_t(r.buffer);
    s[2] = r.width;
    s[3] = r.next_free;
    s[4] = r.code;
    s[5] = r.written;
    s[6] = r.previous;
    s[7] = intptr_t(r.first_byte) | (intptr_t(r.block_left) << 8);
}

int fail(LZWCodec& c) {
    c.state = LZW_STATE_FAILED;
    c.inputRemaining = c.inputFill - c.inputPosition;
    return 0;
}

// ---------------------------------------------------------------------------------------
// Encoder

template <bool LsbFirst, bool Blocked>
class Encoder {
public:
    explicit Encoder(LZWCodec& c)
        : c_(c), r_(load_encoder(c)), out_(c.outputData), out_fill_(c.outputFill),
          out_capacity_(c.outputCapacity) {}

    int run();

private:
    void put_code(int code) {
        if constexpr (LsbFirst) {
            r_.buffer |= std::uint32_t(code) << r_.pending;
        } else {
            r_.buffer = (r_.buffer << r_.width) | std::uint32_t(code);
        }
        r_.pending += r_.width;
    }

    std::uint8_t take_byte() {
        r_.pending -= 8;
        if constexpr (LsbFirst) {
            auto b = std::uint8_t(r_.buffer & 0xFF);
            r_.buffer >>= 8;
            return b;
        } else {
            return std::uint8_t(r_.buffer >> r_.pending);
        }
    }

    // Copies the staged block out; false while part of it still waits for room.
    bool copy_block() {
        if (r_.block_end == 0) return true;
        const int n = std::min(r_.block_end - r_.copy_position, out_capacity_ - out_fill_);
        std::memcpy(out_ + out_fill_, c_.stagingBlock + r_.copy_position, std::size_t(n));
        out_fill_ += n;
        r_.copy_position += n;
        if (r_.copy_position < r_.block_end) return false;
        r_.block_end = 0;
        r_.write_position = 1;
        return true;
    }

    // Moves whole bytes out; false when the output filled first.
    bool drain() {
        if constexpr (Blocked) {
            for (;;) {
                if (!copy_block()) return false;
                if (r_.pending < 8) return true;
                c_.stagingBlock[r_.write_position++] = take_byte();
                if (r_.write_position == staging_bytes) {
                    c_.stagingBlock[0] = 255;
                    r_.block_end = staging_bytes;
                    r_.copy_position = 0;
                }
            }
        } else {
            while (r_.pending >= 8) {
                if (out_fill_ == out_capacity_) return false;
                out_[out_fill_++] = take_byte();
            }
            return true;
        }
    }

    void clear_table() {
        std::fill(c_.table, c_.table + hash_slots, std::int16_t{0});
        r_.next_free = c_.firstFreeCode;
        r_.width = c_.rootCodeSize + 1;
    }

    int stop(int state) {
        c_.state = state;
        store_encoder(c_, r_);
        c_.outputFill = out_fill_;
        c_.inputRemaining = c_.inputFill - c_.inputPosition;
        return 1;
    }

    LZWCodec& c_;
    EncoderRegs r_;
    std::uint8_t* out_;
    int out_fill_;
    int out_capacity_;
};

template <bool LsbFirst, bool Blocked>
int Encoder<LsbFirst, Blocked>::run() {
    int state = c_.state;
    if (state == LZW_STATE_START) {
        r_ = EncoderRegs{};
        r_.write_position = 1;
        clear_table();
        put_code(c_.clearCode);
        state = LZW_STATE_WAIT_FIRST;
    }
    const bool in_tail = state == LZW_STATE_LAST_CODES || state == LZW_STATE_LAST_BLOCK;
    if (!drain()) {
        if (in_tail || state == LZW_STATE_WAIT_FIRST) return stop(state);
        return stop(LZW_STATE_OUTPUT_FULL);
    }

    const std::uint8_t* in = c_.inputData;
    int pos = c_.inputPosition;
    const int fill = c_.inputFill;
    const int n = c_.rootCodeSize;
    const int early = c_.earlyChange ? 1 : 0;

    if (!in_tail) {
        if (state == LZW_STATE_WAIT_FIRST) {
            if (pos < fill) {
                r_.prefix = in[pos++];
                if (r_.prefix >> n) {
                    c_.inputPosition = pos;
                    return fail(c_);
                }
            } else if (c_.endOfInput) {
                // An empty stream: the end code stands in for the prefix, so it codes as
                // clear, end, end.
                r_.prefix = c_.endCode;
            } else {
                c_.inputPosition = pos;
                return stop(LZW_STATE_WAIT_FIRST);
            }
        }
        std::uint16_t* const slots = reinterpret_cast<std::uint16_t*>(c_.table);
        std::uint32_t* const keys = reinterpret_cast<std::uint32_t*>(c_.table + hash_slots);
        // The string being extended stays in a local: the stores into the output may alias
        // the codec's members.
        int prefix = r_.prefix;
        while (pos < fill) {
            const std::uint32_t ch = in[pos++];
            if (n < 8 && (ch >> n)) {
                r_.prefix = prefix;
                c_.inputPosition = pos;
                return fail(c_);
            }
            // A byte is below 2^n <= 256, so eight bits keep every key distinct.
            const std::uint32_t key = (std::uint32_t(prefix) << 8) | ch;
            std::uint32_t h = home_slot(std::uint32_t(prefix), ch);
            std::uint32_t code;
            while ((code = slots[h]) != 0 && keys[code] != key) h = (h + 1) & (hash_slots - 1);
            if (code != 0) {
                prefix = int(code);
                continue;
            }
            slots[h] = std::uint16_t(r_.next_free);
            keys[r_.next_free++] = key;
            put_code(prefix);
            prefix = int(ch);
            if (r_.next_free + early >= code_limit) {
                put_code(c_.clearCode);
                clear_table();
            } else if ((1 << r_.width) - 1 < r_.next_free - 1 + early) {
                ++r_.width;
            }
            if (!drain()) {
                r_.prefix = prefix;
                c_.inputPosition = pos;
                return stop(LZW_STATE_OUTPUT_FULL);
            }
        }
        r_.prefix = prefix;
        c_.inputPosition = pos;
        if (!c_.endOfInput) return stop(LZW_STATE_WAIT_INPUT);
        // The last string and the end code, with the same width and no entry added; the
        // last partial byte is padded with zeros (MSB first: zeros below its bits).
        put_code(r_.prefix);
        put_code(c_.endCode);
        const int pad = (8 - (r_.pending & 7)) & 7;
        if constexpr (!LsbFirst) r_.buffer <<= pad;
        r_.pending += pad;
        if (!drain()) return stop(LZW_STATE_LAST_CODES);
    }
    if constexpr (Blocked) {
        if (r_.write_position > 1 && r_.block_end == 0) {
            c_.stagingBlock[0] = std::uint8_t(r_.write_position - 1);
            r_.block_end = r_.write_position;
            r_.copy_position = 0;
        }
        if (!copy_block()) return stop(LZW_STATE_LAST_BLOCK);
    }
    c_.endOfData = 1;
    return stop(LZW_STATE_FINISHED);
}

// ---------------------------------------------------------------------------------------
// Decoder

template <bool LsbFirst, bool Blocked>
class Decoder {
public:
    explicit Decoder(LZWCodec& c)
        : c_(c), r_(load_decoder(c)), table_(store_of(c).entries), out_(c.outputData),
          out_fill_(c.outputFill), out_capacity_(c.outputCapacity) {}

    // Out of line: inlined into the routine that picks the dialect, the loops of both
    // instances share one frame and keep fewer of their values in registers.
    [[gnu::noinline]] int run();

private:
    int length(int code) const { return table_[code].length; }

    // Writes bytes [from, to) of the string of code at out and returns the string's first
    // byte. The walk is bounded: the chain of a code has exactly length(code) entries,
    // since every entry is made from an earlier entry plus one byte.
    int write_string(int code, int len, int from, int to, std::uint8_t* out) const {
        int k = code;
        for (int i = len - 1;; --i) {
            const Entry& e = table_[k];
            if (i >= from && i < to) out[i - from] = e.last;
            if (e.prefix < 0) return e.last;
            k = e.prefix;
        }
    }

    // Writes the whole string of code backwards, its last byte at last; returns its first
    // byte. Bounded as write_string is.
    int walk_string(int code, std::uint8_t* last) const {
        const Entry* const table = table_;
        std::uint8_t* p = last;
        for (int k = code;;) {
            const Entry& e = table[k];
            *p = e.last;
            if (e.prefix < 0) return *p;
            k = e.prefix;
            --p;
        }
    }

    int stop(int state, int pos) {
        c_.state = state;
        c_.inputPosition = pos;
        store_decoder(c_, r_);
        c_.outputFill = out_fill_;
        c_.inputRemaining = c_.inputFill - pos;
        return 1;
    }

    // Before a stop the stream is continued from, notes that the fresh bytes before end
    // were decoded in this call and keeps the latest bytes since the table's first string:
    // copied into the window now, or, for a caller that keeps its output, left in place as
    // the run (which this call's output extends when it continued the last one).
    void keep_window(const std::uint8_t* end, std::uint32_t fresh, std::uint32_t table_start,
                     bool continued) {
        DecoderStore& s = store_of(c_);
        s.produced += fresh;
        if (s.outputs_kept) {
            s.run_length = std::min((continued ? s.run_length : 0) + fresh, window_limit);
            s.run_end = end;
            return;
        }
        copy_window(s, end, fresh, table_start);
    }

    // Appends the fresh bytes before end to the window, keeping as many of the latest as
    // the limit allows since table_start; the window then ends at position produced.
    // Without memory for it the window is emptied, and earlier strings are walked.
    static void copy_window(DecoderStore& s, const std::uint8_t* end, std::uint32_t fresh,
                            std::uint32_t table_start) {
        std::uint32_t want = std::min(s.produced - table_start, window_limit);
        const std::uint32_t from_out = std::min(want, fresh);
        const std::uint32_t from_old = std::min(want - from_out, s.window_length);
        want = from_old + from_out;
        if (want + window_slack > s.window_capacity) {
            const std::uint32_t capacity =
                std::min(std::max(want, 2 * s.window_capacity), window_limit) + window_slack;
            auto* grown = static_cast<std::uint8_t*>(qeng_internal_malloc(capacity));
            if (grown == nullptr) {
                s.window_length = 0;
                return;
            }
            if (from_old > 0) std::memcpy(grown, s.window + s.window_length - from_old, from_old);
            qeng_internal_free(s.window);
            s.window = grown;
            s.window_capacity = capacity;
        } else if (from_old > 0) {
            std::memmove(s.window, s.window + s.window_length - from_old, from_old);
        }
        if (from_out > 0) std::memcpy(s.window + from_old, end - from_out, from_out);
        s.window_length = want;
    }

public:
    // Copies a run left in the caller's output into the window (its bytes are still there).
    static void settle_run(DecoderStore& s) {
        if (s.run_end == nullptr) return;
        const std::uint8_t* end = s.run_end;
        s.run_end = nullptr;
        copy_window(s, end, s.run_length, s.table_start);
        s.run_length = 0;
    }

private:
    // A damaged stream: what was decoded stays, the rest of the output is zeroed so that
    // no stale bytes pass for data, and the codec stays failed.
    int corrupt(int pos) {
        if (out_capacity_ > out_fill_)
            std::memset(out_ + out_fill_, 0, std::size_t(out_capacity_ - out_fill_));
        c_.inputPosition = pos;
        store_decoder(c_, r_);
        c_.outputFill = out_fill_;
        return fail(c_);
    }

    LZWCodec& c_;
    DecoderRegs r_;
    Entry* table_;
    std::uint8_t* out_;
    int out_fill_;
    int out_capacity_;
};

// Stores a decoder entry through the caller's local table pointer: the byte stores into
// the output may alias a member, so a member pointer would be reloaded at every code.
inline void put_entry(Entry* table, int at, int prefix, int last, int len, std::uint32_t where,
                      int first) {
    Entry& e = table[at];
    e.where = where;
    e.prefix = std::int16_t(prefix);
    e.length = std::int16_t(len);
    e.last = std::uint8_t(last);
    e.first = std::uint8_t(first);
}

// Copies len bytes of an earlier string forward. Every byte of the source lies before
// dst (a string is copied only once it is wholly written), so the 32-byte steps never
// clobber a source byte still to be read; they may write up to 31 bytes past len, which is
// allowed only while that much room is left, and the caller clears them when it stops.
// Each 16-byte step is one memcpy, whose two ranges must not overlap: a source less than
// 16 bytes behind dst (a short string right behind its copy) is moved in one go instead.
inline void copy_string(std::uint8_t* dst, const std::uint8_t* src, int len, int room) {
    const std::uintptr_t apart = std::uintptr_t(dst) - std::uintptr_t(src);
    if (len + 31 <= room && apart >= 16 && apart <= std::uintptr_t(0) - 16) {
        for (int i = 0; i < len; i += 32) {
            std::memcpy(dst + i, src + i, 16);
            std::memcpy(dst + i + 16, src + i + 16, 16);
        }
    } else {
        std::memmove(dst, src, std::size_t(len));
    }
}

template <bool LsbFirst, bool Blocked>
int Decoder<LsbFirst, Blocked>::run() {
    const int n = c_.rootCodeSize;
    const int clear = c_.clearCode, end = c_.endCode, first_free = c_.firstFreeCode;
    const std::uint8_t* const in = c_.inputData;
    int pos = c_.inputPosition;
    const int fill = c_.inputFill;
    const int early = c_.earlyChange ? 1 : 0;
    DecoderStore& store = store_of(c_);
    Entry* const table = store.entries;
    if (c_.state == LZW_STATE_START) {
        for (int i = 0; i < clear; ++i) put_entry(table, i, -1, i, 1, 0, i);
        store.window_length = store.produced = store.table_start = store.previous_at = 0;
        store.run_end = nullptr;
        store.run_length = 0;
        r_ = DecoderRegs{};
        r_.width = n + 1;
        r_.next_free = first_free;
        r_.previous = -1;
    }
    // Offsets count from where this call's output begins, and map to positions by adding
    // base: a string at a negative offset was decoded before and lies, if anywhere, in the
    // window, which ends at offset 0.
    const int call_start = out_fill_;
    std::uint8_t* const out = out_ + call_start;
    const int capacity = out_capacity_ - call_start;
    const std::uint32_t base = store.produced;
    // The bytes before this call's output: the run in place when this output continues
    // it, else the window (a run elsewhere is copied into it before anything is written).
    bool continued = false;
    if (store.run_end != nullptr) {
        if (store.outputs_kept && store.run_end == out) continued = true;
        else settle_run(store);
    }
    const std::uint8_t* const window = continued ? out - store.run_length : store.window;
    const std::uint32_t window_length = continued ? store.run_length : store.window_length;
    // How far back strings are read in place: the whole run when it lies right behind, so
    // a string from an earlier call takes the same path as one from this call.
    const int behind = continued ? -int(store.run_length) : 0;
    if (c_.state == LZW_STATE_OUTPUT_FULL) {
        const int len = length(r_.code);
        const int to = std::min(len, r_.written + (out_capacity_ - out_fill_));
        write_string(r_.code, len, r_.written, to, out_ + out_fill_);
        out_fill_ += to - r_.written;
        r_.written = to;
        if (to < len) {
            keep_window(out_ + out_fill_, std::uint32_t(out_fill_ - call_start), store.table_start,
                        continued);
            return stop(LZW_STATE_OUTPUT_FULL, pos);
        }
    }

    // The working values live in locals for the whole loop: the byte stores into the
    // output may alias any member, which would make the compiler reload them per byte.
    // The bit buffer is 64 bits wide so that, while eight bytes of input remain, one load
    // brings in bits for several codes; whole bytes read ahead are handed back before the
    // routine stops, so it stops exactly where the byte-wise reader would.
    int pending = r_.pending;
    std::uint64_t buffer = r_.buffer;
    const std::uint32_t entry_buffer = r_.buffer;
    const int entry_pos = pos;
    int width = r_.width;
    int next_free = r_.next_free;
    int previous = r_.previous;
    int first_byte = r_.first_byte;
    int block_left = r_.block_left;
    int code = r_.code;
    int written = r_.written;
    int ofill = out_fill_ - call_start;

    // A root copies nothing (its one byte is the last, taken from its entry), so any place
    // in this call's output does for it: where the call began, which the fast path below
    // may read since it runs only with room to spare.
    for (int i = 0; i < clear; ++i) table[i].where = base;
    int previous_at = int(store.previous_at - base);
    int previous_length = previous >= 0 ? length(previous) : 0;
    std::uint32_t table_start = store.table_start;
    // The next free code at which the width grows; beyond every code at the widest.
    const auto grow_point = [&] {
        return width < max_code_bits ? (1 << width) - early : code_limit + 1;
    };
    int grow_at = grow_point();
    // Once the string of a code is written at ofill: the previous string followed by this
    // one's first byte becomes the next entry (unless the code named that entry as it was
    // made, so that it is there already), the codes widen at the grow point, and this
    // string becomes the previous one. The caller keeps its length and moves past it.
    const auto follow = [&](bool made, int first) {
        if (previous >= 0) {
            if (!made)
                put_entry(table, next_free, previous, first, previous_length + 1,
                          base + std::uint32_t(previous_at), first_byte);
            ++next_free;
        }
        if (next_free >= grow_at) {
            ++width;
            grow_at = grow_point();
        }
        previous = code;
        first_byte = first;
        previous_at = ofill;
    };

    // Whole bytes read ahead of the last code go back to the input.
    const auto give_back = [&] {
        if constexpr (!Blocked) {
            const int spare = pending >> 3;
            pos -= spare;
            pending -= spare * 8;
            if constexpr (LsbFirst) {
                buffer &= (std::uint64_t{1} << pending) - 1;
            } else {
                buffer >>= spare * 8;
            }
        }
    };
    const auto save = [&] {
        // The wide copies may have touched up to 31 bytes past the fill.
        std::memset(out + ofill, 0, std::size_t(std::min(31, capacity - ofill)));
        r_.pending = pending;
        if constexpr (!LsbFirst && !Blocked) {
            // The word a byte-wise reader holds: its last four bytes taken.
            std::uint32_t b = entry_buffer;
            for (int i = std::max(entry_pos, pos - 4); i < pos; ++i) b = (b << 8) | in[i];
            r_.buffer = b;
        } else {
            r_.buffer = std::uint32_t(buffer);
        }
        r_.width = width;
        r_.next_free = next_free;
        r_.previous = previous;
        r_.first_byte = first_byte;
        r_.block_left = block_left;
        r_.code = code;
        r_.written = written;
        out_fill_ = call_start + ofill;
        store.previous_at = base + std::uint32_t(previous_at);
        store.table_start = table_start;
    };

    for (;;) {
        if (!Blocked && fill - pos >= 8) {
            // As many whole bytes as the buffer takes (at most seven, so no shift reaches
            // 64 bits); pending stays at least 56, enough for several codes.
            const int take = (63 - pending) >> 3;
            if constexpr (LsbFirst) {
                const std::uint64_t v = load_le64(in + pos);
                buffer |= (v & ((std::uint64_t{1} << (take * 8)) - 1)) << pending;
            } else {
                const std::uint64_t v = load_be64(in + pos);
                buffer = (buffer << (take * 8)) | ((v >> 8) >> (56 - take * 8));
            }
            pos += take;
            pending += take * 8;
        } else {
            if (!Blocked && pending < width && fill - pos >= 2) {
                // The one or two bytes the next code needs, taken without a branch on
                // which; never more, so no byte past the end code is consumed.
                const int need = (width - pending + 7) >> 3;
                const int shift = need * 8;
                if constexpr (LsbFirst) {
                    const std::uint64_t v =
                        std::uint64_t(in[pos]) | (std::uint64_t(in[pos + 1]) << 8);
                    buffer |= (v & ((std::uint64_t{1} << shift) - 1)) << pending;
                } else {
                    const std::uint64_t v = (std::uint64_t(in[pos]) << 8) | in[pos + 1];
                    buffer = (buffer << shift) | (v >> (16 - shift));
                }
                pos += need;
                pending += shift;
            }
            while (pending < width) {
                if (Blocked && block_left == 0) {
                    if (pos == fill) break;
                    block_left = in[pos++];
                    // A terminator block before the end code: the code stream was cut
                    // short.
                    if (block_left == 0) {
                        save();
                        return corrupt(pos);
                    }
                    continue;
                }
                if (pos == fill) break;
                if constexpr (LsbFirst) {
                    buffer |= std::uint64_t(in[pos++]) << pending;
                } else {
                    buffer = (buffer << 8) | in[pos++];
                }
                pending += 8;
                if (Blocked) --block_left;
            }
            if (pending < width) {
                // Every byte is taken here, so none was read ahead.
                save();
                if (c_.endOfInput) return corrupt(pos);
                keep_window(out + ofill, std::uint32_t(ofill), table_start, continued);
                const bool between_blocks = Blocked && block_left == 0;
                return stop(between_blocks ? LZW_STATE_WAIT_FIRST : LZW_STATE_WAIT_INPUT, pos);
            }
        }
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        if constexpr (LsbFirst) {
            code = int(buffer & mask);
            buffer >>= width;
        } else {
            code = int((buffer >> (pending - width)) & mask);
        }
        pending -= width;

        // Clear and end are the two codes right above the roots; one test keeps both off
        // the path of ordinary codes.
        if (unsigned(code - clear) <= 1u) {
            if (code == end) {
                give_back();
                save();
                c_.endOfData = 1;
                return stop(LZW_STATE_FINISHED, pos);
            }
            next_free = first_free;
            width = n + 1;
            grow_at = grow_point();
            previous = -1;
            first_byte = 0;
            previous_length = 0;
            table_start = base + std::uint32_t(ofill);
            continue;
        }
        // Only a damaged or crafted stream names a code past the table, a string code
        // with no string before it, or a new string when all 4096 codes are taken.
        if (code > next_free || (previous < 0 ? code == next_free : next_free >= code_limit)) {
            give_back();
            save();
            return corrupt(pos);
        }

        const bool added = code == next_free;
        const Entry& e = table[code];
        const int len = added ? previous_length + 1 : e.length;
        const int at = added ? previous_at : int(e.where - base);
        std::uint8_t* const dst = out + ofill;
        // The source: the output (this call's, or the run right behind it), or the window
        // for a string decoded before this call whose bytes but the last lie there (back
        // counts from its first byte to the window's end; the last byte is never read from
        // the source).
        const std::uint8_t* src = nullptr;
        if (at >= behind) {
            src = out + at;
        } else if (const std::uint32_t back = 0u - std::uint32_t(at);
                   back + 1 >= std::uint32_t(len) && back <= window_length) {
            src = window + (window_length - back);
        }
        if (src != nullptr && len + 31 <= capacity - ofill) {
            // The common case, without a branch on the kind of string: the bytes of the
            // source go out 16 at a time (a root's one byte and a two-byte string's last
            // byte are then stored over them), the last byte from the entry or, for a
            // string made just now, the first byte of the previous string.
            const int first = added ? first_byte : e.first;
            const int last = added ? first_byte : e.last;
            std::uint8_t block[16];
            std::memcpy(block, src, 16);
            std::memcpy(dst, block, 16);
            if (len > 17) copy_string(dst + 16, src + 16, len - 17, capacity - ofill - 16);
            dst[len - 1] = std::uint8_t(last);
            written = len;
            follow(false, first);
            previous_length = len;
            ofill += len;
            continue;
        }

        if (added) {
            // The previous string and its own first byte.
            put_entry(table, code, previous, first_byte, previous_length + 1,
                      base + std::uint32_t(previous_at), first_byte);
        }

        // Bounds are checked once per code: the whole string fits, or the slow path
        // writes the part that does.
        const int room = capacity - ofill;
        int first;
        if (len > room) {
            first = write_string(code, len, 0, room, dst);
            written = room;
            follow(added, first);
            ofill += room;
            give_back();
            save();
            keep_window(out + ofill, std::uint32_t(ofill), table_start, continued);
            return stop(LZW_STATE_OUTPUT_FULL, pos);
        }
        if (code < clear) {
            *dst = std::uint8_t(code);
            first = code;
        } else if (src != nullptr) {
            // All but the last byte come from the source; the last from the entry, since
            // for a code made just now the source ends in the very byte being written.
            copy_string(dst, src, len - 1, room);
            dst[len - 1] = e.last;
            first = e.first;
        } else {
            // A string decoded before this call that the window misses: walked once, and
            // read from here for the rest of the call.
            first = walk_string(code, dst + len - 1);
            table[code].where = base + std::uint32_t(ofill);
        }
        written = len;
        follow(added, first);
        previous_length = len;
        ofill += len;
    }
}

// The routine a codec's process pointer names: checks what every routine relies on, then
// runs the dialect's instance.
template <class Routine>
int run_checked(LZWCodec* c) {
    if (c == nullptr) return 0;
    switch (c->state) {
        case LZW_STATE_FINISHED:
            return 1;
        case LZW_STATE_FAILED:
            return 0;
        case LZW_STATE_START:
        case LZW_STATE_WAIT_FIRST:
        case LZW_STATE_WAIT_INPUT:
        case LZW_STATE_OUTPUT_FULL:
        case LZW_STATE_LAST_CODES:
        case LZW_STATE_LAST_BLOCK:
            break;
        default:
            return fail(*c);
    }
    if (!codec_buffers::marks_sound(*c)) return fail(*c);
    return Routine(*c).run();
}

extern "C" {
int encode_msb(LZWCodec* c) { return run_checked<Encoder<false, false>>(c); }
int encode_lsb(LZWCodec* c) { return run_checked<Encoder<true, false>>(c); }
int encode_msb_blocked(LZWCodec* c) { return run_checked<Encoder<false, true>>(c); }
int encode_lsb_blocked(LZWCodec* c) { return run_checked<Encoder<true, true>>(c); }
int decode_msb(LZWCodec* c) {
    return c && c->blocked ? run_checked<Decoder<false, true>>(c) : run_checked<Decoder<false, false>>(c);
}
int decode_lsb(LZWCodec* c) {
    return c && c->blocked ? run_checked<Decoder<true, true>>(c) : run_checked<Decoder<true, false>>(c);
}
}

struct CodecFree {
    void operator()(LZWCodec* c) const noexcept { LZWFree(c); }
};
using CodecPtr = std::unique_ptr<LZWCodec, CodecFree>;

CodecPtr make_codec(bool encode, const Dialect& d, int out_size) {
    return CodecPtr(LZWInit(encode ? 1 : 0, d.root_code_size, nullptr, 0, nullptr, out_size,
                            d.blocked, d.early_change, d.lsb_first));
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode(bytes_view data, const Dialect& dialect) {
    constexpr int chunk = 1 << 16;
    CodecPtr c = make_codec(true, dialect, chunk);
    if (!c) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::size_t done = 0;
    for (;;) {
        const std::size_t n = std::min<std::size_t>(data.size() - done, chunk);
        // The codec only reads its input; the interface takes a plain pointer.
        LZWUpdateInputBuffer(c.get(), const_cast<std::uint8_t*>(data.data() + done), int(n), 0,
                             int(n));
        done += n;
        if (done == data.size()) LZWAssertEndOfData(c.get());
        do {
            LZWUpdateOutputBuffer(c.get(), nullptr, 0, 0, 0);
            if (!c->process(c.get())) return std::nullopt;
            out.insert(out.end(), c->outputData, c->outputData + c->outputFill);
        } while (c->inputPosition < c->inputFill || (done == data.size() && !c->endOfData));
        if (c->endOfData) return out;
    }
}

Decoded decode(bytes_view code, const Dialect& dialect, std::size_t max_bytes) {
    // Output goes straight into the result, one byte beyond the cap so that a stream
    // that produces too much is seen; the buffer grows only for large caps.
    constexpr std::size_t first_size = std::size_t(1) << 26;
    Decoded result;
    CodecPtr c = make_codec(false, dialect, 0);
    if (!c || code.size() > std::size_t(INT32_MAX)) return result;
    LZWUpdateInputBuffer(c.get(), const_cast<std::uint8_t*>(code.data()), int(code.size()), 0,
                         int(code.size()));
    LZWAssertEndOfData(c.get());
    const std::size_t limit = std::min<std::size_t>(max_bytes, INT32_MAX - 1) + 1;
    std::size_t done = 0;
    result.bytes.resize(std::min(limit, first_size));
    for (;;) {
        const int room = int(result.bytes.size() - done);
        LZWUpdateOutputBuffer(c.get(), result.bytes.data() + done, room, 0, 0);
        const int ok = c->process(c.get());
        done += std::size_t(c->outputFill);
        if (!ok || done > max_bytes) break;
        if (c->endOfData) {
            result.ok = true;
            break;
        }
        if (done == result.bytes.size()) {
            if (done >= limit) break;
            result.bytes.resize(std::min(limit, done * 2));
        }
    }
    result.bytes.resize(std::min(done, max_bytes));
    return result;
}

void keep_outputs(LZWCodec* codec, bool kept) {
    if (codec == nullptr || codec->mode != 1 || codec->table == nullptr) return;
    DecoderStore& s = store_of(*codec);
    if (!kept && s.run_end != nullptr) {
        // A stream that cannot go on needs no window.
        if (codec->state == LZW_STATE_FINISHED || codec->state == LZW_STATE_FAILED) {
            s.run_end = nullptr;
            s.run_length = 0;
        } else {
            Decoder<false, false>::settle_run(s);
        }
    }
    s.outputs_kept = kept;
}

}  // namespace imgforge::lzw

using namespace imgforge;
using namespace imgforge::lzw;

namespace {

void free_parts(LZWCodec* c) {
    codec_buffers::free_owned(*c);
    if (c->mode == 1 && c->table != nullptr) qeng_internal_free(store_of(*c).window);
    qeng_internal_free(c->table);
    qeng_internal_free(c->stagingBlock);
}

}  // namespace

extern "C" IMGFORGE_API LZWCodec* LZWInit(int encode, int rootCodeSize, uint8_t* input,
                                          int inputSize, uint8_t* output, int outputSize,
                                          int blocked, int earlyChange,
                                          int leastSignificantBitFirst) {
    if (rootCodeSize == 0) rootCodeSize = 8;
    if (rootCodeSize < 1 || rootCodeSize > 8 || inputSize < 0 || outputSize < 0) return nullptr;
    engine_ptr<LZWCodec> c = engine_calloc<LZWCodec>();
    if (!c) return nullptr;
    c->mode = encode ? 0 : 1;
    c->rootCodeSize = rootCodeSize;
    c->codeLimit = LZW_CODE_LIMIT;
    c->earlyChange = earlyChange ? 1 : 0;
    c->blocked = blocked ? 1 : 0;
    c->leastSignificantBitFirst = leastSignificantBitFirst ? 1 : 0;
    c->clearCode = std::int16_t(1 << rootCodeSize);
    c->endCode = std::int16_t(c->clearCode + 1);
    c->firstFreeCode = std::int16_t(c->clearCode + 2);
    c->state = LZW_STATE_START;

    // Every part is freed through the record on failure, so the record is complete at
    // each step.
    bool ok = codec_buffers::take_buffers(*c, input, inputSize, output, outputSize);
    const std::size_t table_bytes =
        encode ? (std::size_t(hash_slots) + 2 * std::size_t(LZW_CODE_LIMIT)) * sizeof(int16_t)
               : sizeof(DecoderStore);
    if (ok) {
        c->table = static_cast<int16_t*>(qeng_internal_calloc(table_bytes, 1));
        ok = c->table != nullptr;
    }
    if (ok && encode && blocked) {
        c->stagingBlock = static_cast<uint8_t*>(qeng_internal_calloc(staging_bytes, 1));
        ok = c->stagingBlock != nullptr;
    }
    if (!ok) {
        free_parts(c.get());
        return nullptr;
    }
    if (!encode)
        c->process = leastSignificantBitFirst ? decode_lsb : decode_msb;
    else if (blocked)
        c->process = leastSignificantBitFirst ? encode_lsb_blocked : encode_msb_blocked;
    else
        c->process = leastSignificantBitFirst ? encode_lsb : encode_msb;
    return c.release();
}

extern "C" IMGFORGE_API int LZWUpdateInputBuffer(LZWCodec* codec, uint8_t* data, int capacity,
                                                 int start, int end) {
    return codec_buffers::update_input(codec, data, capacity, start, end);
}

extern "C" IMGFORGE_API int LZWUpdateOutputBuffer(LZWCodec* codec, uint8_t* data, int capacity,
                                                  int start, int fill) {
    return codec_buffers::update_output(codec, data, capacity, start, fill);
}

extern "C" IMGFORGE_API int LZWReadInputBuffer(LZWCodec* codec, uint8_t** data, int* capacity,
                                               int* position, int* fill) {
    return codec_buffers::read_input(codec, data, capacity, position, fill);
}

extern "C" IMGFORGE_API int LZWReadOutputBuffer(LZWCodec* codec, uint8_t** data, int* capacity,
                                                int* start, int* fill) {
    return codec_buffers::read_output(codec, data, capacity, start, fill);
}

extern "C" IMGFORGE_API int LZWAssertEndOfData(LZWCodec* codec) {
    return codec_buffers::assert_end_of_input(codec);
}

extern "C" IMGFORGE_API int LZWReadEndOfData(LZWCodec* codec) {
    return codec_buffers::read_end_of_data(codec);
}

extern "C" IMGFORGE_API int LZWReset(LZWCodec* codec) {
    if (codec == nullptr) return 0;
    codec_buffers::clear_marks(*codec);
    codec->state = LZW_STATE_START;
    std::fill(std::begin(codec->saved), std::end(codec->saved), intptr_t{0});
    return 1;
}

extern "C" IMGFORGE_API int LZWFree(LZWCodec* codec) {
    if (codec == nullptr) return 0;
    free_parts(codec);
    qeng_internal_free(codec);
    return 1;
}

namespace {

// Hands the encoder's output to the stream and empties the buffer; false when the stream
// took less, since those bytes would be lost.
bool flush_output(LZWCodec* codec, QEngIO* io) {
    const int n = codec->outputFill;
    codec->outputStart = codec->outputFill = 0;
    return n == 0 || QEngIOWriteBytes(io, codec->outputData, n) == n;
}

// Bytes a blocked decoder's input buffer must hold: one whole sub-block.
constexpr int max_block_bytes = 255;

}  // namespace

extern "C" IMGFORGE_API int LZWWrite(LZWCodec* codec, QEngIO* io, const uint8_t* data, int size,
                                     int final) {
    if (codec == nullptr || codec->mode != 0 || io == nullptr) return 0;
    if (size < 0 || (data == nullptr && size > 0)) return 0;
    // Without an output buffer the encoder could never move a byte.
    if (codec->outputData == nullptr || codec->outputCapacity <= 0) return 0;
    // Bytes after the end of the stream would be dropped without a trace.
    if (codec->endOfData && size > 0) return 0;
    if (data != nullptr && data != codec->inputData) {
        if (codec->inputOwned) qeng_internal_free(codec->inputData);
        codec->inputOwned = 0;
        // The encoder only reads its input; the record holds a plain pointer.
        codec->inputData = const_cast<uint8_t*>(data);
    }
    if (size > 0) codec->inputCapacity = size;
    codec->inputPosition = 0;
    codec->inputFill = codec->inputRemaining = size;
    if (final) LZWAssertEndOfData(codec);

    int ok = 1;
    // Each round either consumes input or fills the output (it has room for a byte), so the
    // rounds are bounded by the input and the output together; a round that does neither
    // means the codec is stuck.
    while (ok && codec->state != LZW_STATE_FINISHED &&
           (final || codec->inputPosition < codec->inputFill)) {
        const int position = codec->inputPosition;
        if (!codec->process(codec)) {
            ok = 0;
            break;
        }
        const bool moved = codec->outputFill > 0 || codec->inputPosition > position ||
                           codec->state == LZW_STATE_FINISHED;
        if (!flush_output(codec, io) || !moved) ok = 0;
    }
    codec->inputPosition = codec->inputFill = codec->inputRemaining = 0;
    return ok;
}

extern "C" IMGFORGE_API int LZWRead(LZWCodec* codec, QEngIO* io, uint8_t* destination, int size) {
    if (codec == nullptr || codec->mode != 1 || io == nullptr) return 0;
    if (size <= 0 || destination == nullptr) return 0;
    const int blocked = codec->blocked;
    if (codec->inputData == nullptr || codec->inputCapacity < (blocked ? max_block_bytes : 1))
        return 0;
    if (!LZWUpdateOutputBuffer(codec, destination, size, 0, 0)) return 0;
    // The sub-blocks are taken apart here, so the decoder sees plain code bytes.
    codec->blocked = 0;
    while (!codec->endOfData && codec->outputFill < size) {
        if (codec->inputPosition == codec->inputFill)
            codec->inputPosition = codec->inputFill = codec->inputRemaining = 0;
        const int position = codec->inputPosition, fill = codec->inputFill;
        const int produced = codec->outputFill;
        if (blocked) {
            if (codec->inputFill == 0 && !codec->endOfInput) {
                std::uint8_t length = 0;
                if (QEngIOReadBytes(io, &length, 1) != 1 || length == 0) break;
                const int got = QEngIOReadBytes(io, codec->inputData, length);
                codec->inputFill = codec->inputRemaining = got;
                if (got < length) LZWAssertEndOfData(codec);
            }
        } else if (codec->inputFill < codec->inputCapacity && !codec->endOfInput) {
            const int want = codec->inputCapacity - codec->inputFill;
            const int got = QEngIOReadBytes(io, codec->inputData + codec->inputFill, want);
            codec->inputFill += got;
            codec->inputRemaining = codec->inputFill - codec->inputPosition;
            if (got < want) LZWAssertEndOfData(codec);
        }
        if (!codec->process(codec)) break;
        // The decoder stops only with its input used up, its output full or the stream
        // ended; a round that read, consumed and produced nothing would repeat forever.
        if (codec->inputFill == fill && codec->inputPosition == position &&
            codec->outputFill == produced && !codec->endOfData)
            break;
    }
    codec->blocked = blocked;
    return codec->outputFill;
}
