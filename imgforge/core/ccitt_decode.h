// The code-word lookup of every CCITT decoder of the tree (the engine's codec and the
// conversion pipeline's fax row codec): the run codes of ITU-T T.4 tables 2 and 3 and the
// mode codes of table 4, found by the bits that come next. Header-only, as ccitt_codes.h,
// for libraries that do not link the engine's internals.
#pragma once

#include <cstdint>

#include "core/ccitt_codes.h"

namespace imgforge::ccitt {

enum class RunKind : std::uint8_t { invalid, terminating, makeup, eol };
struct RunEntry {
    std::uint16_t run;
    std::uint8_t len;
    RunKind kind;
};
// A terminating or make-up code: a part of a run, as against an end-of-line code or none.
constexpr bool is_run_code(RunKind k) { return k == RunKind::terminating || k == RunKind::makeup; }

// The longest white code has 12 bits, the longest black one 13.
constexpr unsigned white_index_bits = 12;
constexpr unsigned black_index_bits = 13;

// A run code looked up by the next IndexBits bits, in two small tables rather than one of
// 2^IndexBits entries, so that both colours stay in the first-level cache: every code
// longer than ShortBits begins with lead_zeros zero bits, so a look-ahead with a one among
// those takes its code from the top ShortBits bits and one without from the rest.
template <unsigned IndexBits, unsigned ShortBits>
struct RunTable {
    static constexpr unsigned index_bits = IndexBits;
    static constexpr unsigned lead_zeros = 4;
    static constexpr unsigned long_bits = IndexBits - lead_zeros;
    RunEntry short_codes[1u << ShortBits];
    RunEntry long_codes[1u << long_bits];

    RunEntry& at(std::uint32_t v) {
        return v >> long_bits ? short_codes[v >> (IndexBits - ShortBits)] : long_codes[v];
    }
    const RunEntry& at(std::uint32_t v) const {
        return v >> long_bits ? short_codes[v >> (IndexBits - ShortBits)] : long_codes[v];
    }
};

enum class Mode : std::uint8_t { invalid, pass, horizontal, vertical, extension, eol };
struct ModeEntry {
    Mode mode;
    std::int8_t delta;  // a1 - b1 of a vertical mode
    std::uint8_t len;
};
// Pass, horizontal or vertical: the modes of a row coded without extensions.
constexpr bool is_row_mode(Mode m) { return m == Mode::pass || m == Mode::horizontal || m == Mode::vertical; }
constexpr unsigned mode_index_bits = 7;

struct DecodeTables {
    RunTable<white_index_bits, 9> white;
    RunTable<black_index_bits, 6> black;
    ModeEntry mode[1u << mode_index_bits];

    DecodeTables() {
        fill(white, white_term, white_make);
        fill(black, black_term, black_make);
        for (auto& e : mode) e = ModeEntry{Mode::invalid, 0, 0};
        auto put = [&](Code c, Mode m, int delta) {
            const unsigned free_bits = mode_index_bits - c.len;
            for (unsigned i = 0; i < (1u << free_bits); ++i)
                mode[(unsigned(c.bits) << free_bits) | i] = ModeEntry{m, std::int8_t(delta), c.len};
        };
        put(code_pass, Mode::pass, 0);
        put(code_horizontal, Mode::horizontal, 0);
        for (int d = -3; d <= 3; ++d) put(code_vertical[d + 3], Mode::vertical, d);
        put(Code{0x1, 7}, Mode::extension, 0);
        put(Code{0x0, 7}, Mode::eol, 0);
    }

    // The run code of the colour (0 white, 1 black) that the next bits begin with; peek(k)
    // gives the next k bits, zeros past those there are.
    template <class Peek>
    const RunEntry& run(int colour, Peek&& peek) const {
        return colour ? black.at(peek(black_index_bits)) : white.at(peek(white_index_bits));
    }

private:
    template <class Table>
    static void add(Table& t, Code c, int run, RunKind kind) {
        const unsigned free_bits = Table::index_bits - c.len;
        for (std::uint32_t i = 0; i < (1u << free_bits); ++i)
            t.at((std::uint32_t(c.bits) << free_bits) | i) = RunEntry{std::uint16_t(run), c.len, kind};
    }
    template <class Table>
    static void fill(Table& t, const Code* term, const Code* make) {
        for (auto& e : t.short_codes) e = RunEntry{0, 0, RunKind::invalid};
        for (auto& e : t.long_codes) e = RunEntry{0, 0, RunKind::invalid};
        for (int r = 0; r < 64; ++r) add(t, term[r], r, RunKind::terminating);
        for (int m = 0; m < 27; ++m) add(t, make[m], (m + 1) * 64, RunKind::makeup);
        for (int m = 0; m < 13; ++m) add(t, ext_make[m], (m + 28) * 64, RunKind::makeup);
        // Eleven or more zero bits: an end-of-line code, perhaps after fill bits.
        add(t, Code{0, 11}, 0, RunKind::eol);
    }
};

// Passes the bits up to and including the next end-of-line code: eleven or more zero bits,
// then a one (T.4 4.1.2; the zeros beyond eleven are fill). The reader gives have(k),
// whether k more bits are there, peek(k) and skip(k). False when fewer than twelve bits
// are left before one is found; the search then goes on from where it stands once more
// have come. It moves a bit at a time: a few fill bits are all it meets in a sound stream.
template <class Reader>
bool skip_to_eol(Reader& r) {
    while (r.have(eol_bits)) {
        const std::uint32_t v = r.peek(eol_bits);
        if (v == eol_code) {
            r.skip(eol_bits);
            return true;
        }
        r.skip(1);
    }
    return false;
}

// Built once per process (a function-local static, so decoders on several threads may
// start at once).
inline const DecodeTables& decode_tables() {
    static const DecodeTables t;
    return t;
}

}  // namespace imgforge::ccitt
