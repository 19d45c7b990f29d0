// CCITT G3/G4 codec: Modified Huffman and Modified READ (ITU-T T.4) and Modified Modified
// READ (ITU-T T.6) coding of bilevel rows, exported as QEngCCITTFaxInit, QEngCCITTFax3Init,
// QEngCCITTFax4Init, QEngCCITTProcess, QEngCCITTClose and QEngReverseBits.
//
// Rows are coded through lists of changing elements (the positions where the colour
// changes, T.4 4.2.1.3.1) rather than through bits: the reference row of two-dimensional
// coding is the previous row's list, the coder finds a row's list with word-wide scans,
// and the decoder builds the list and then paints the black runs into the cleared row.
//
// Suspension. The decoder copies coded bytes into its own buffer as it takes them, and
// keeps the place of the row it is decoding between calls: the changing elements found,
// a0 and its colour, the make-up codes of a run not yet ended, the step of a horizontal or
// uncompressed mode, and the zero bits of an end-of-line code being sought. The reader
// only passes whole codes, so when the data ends it stands at the code that did not fit,
// and the next call goes on from there once more bytes have been appended. No code is
// read twice, so a stream fed a byte at a time costs about what it costs whole; the
// caller's pieces can be of any size and need not outlive the call. A row is painted into
// the buffer of the call that completes it. The coder writes each row into its own buffer
// and then copies it out through the drain callback; bytes that find no room wait there
// for the next call, so a row is never coded twice and nothing already handed on must be
// taken back.
#include "core/ccitt.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "core/bitio.h"
#include "core/ccitt_decode.h"
#include "core/ccitt_rows.h"
#include "core/checked.h"
#include "core/memory.h"
#include "core/messages.h"
#include "qeng_ccitt.h"
#include "qeng_messages.h"

namespace imgforge::ccitt {
namespace {

constexpr std::uint8_t reverse_byte(unsigned v) {
    unsigned r = 0;
    for (int i = 0; i < 8; ++i) r |= ((v >> i) & 1u) << (7 - i);
    return std::uint8_t(r);
}
struct ReverseTable {
    std::uint8_t t[256];
    constexpr ReverseTable() : t{} {
        for (unsigned i = 0; i < 256; ++i) t[i] = reverse_byte(i);
    }
};
constexpr ReverseTable reverse_table{};

// ---------------------------------------------------------------------------------------
// Rows and changing elements

// The set bits of each byte value, most significant first, as offsets from the byte's
// first pixel; the unused places are zero.
struct ByteChanges {
    std::int32_t at[8];
    std::int32_t count;
};
struct ChangeTable {
    ByteChanges t[256];
    constexpr ChangeTable() : t{} {
        for (unsigned v = 0; v < 256; ++v) {
            int n = 0;
            for (int bit = 0; bit < 8; ++bit)
                if (v & (0x80u >> bit)) t[v].at[n++] = bit;
            t[v].count = n;
        }
    }
};
constexpr ChangeTable change_table{};

// Places a changes list needs beyond the width: find_changes sets down eight places for
// each byte whatever its count, and three copies of the width end the list.
constexpr int change_slack = 12;

// The changing elements of a row into out, followed by three copies of width so that
// b1, b2 and a2 may be read past the last one; returns their count. A changing element is
// a pixel that differs from the one before it (white before the first), so each 64-pixel
// word's changes are the set bits of the word against itself moved one pixel on; bits
// past the width are ignored. A word with changes is taken a byte at a time from a table,
// eight places stored and the count added, so no branch depends on where they lie.
int find_changes(const std::uint8_t* row, int width, std::int32_t* out) {
    const std::size_t row_bytes = (std::size_t(std::max(width, 0)) + 7) >> 3;
    int n = 0;
    std::uint64_t last = 0;  // the previous word's last pixel
    for (std::size_t byte = 0; byte < row_bytes; byte += 8) {
        std::uint64_t w = 0;
        if (byte + 8 <= row_bytes) {
            w = load_be64(row + byte);
        } else {
            for (std::size_t i = 0; byte + i < row_bytes; ++i) w |= std::uint64_t(row[byte + i]) << (56 - 8 * i);
        }
        std::uint64_t t = w ^ ((w >> 1) | (last << 63));
        last = w & 1;
        const int base = int(byte * 8);
        if (width - base < 64) t &= ~std::uint64_t{0} << (64 - (width - base));
        if (!t) continue;
        for (int k = 0; k < 8; ++k) {
            const ByteChanges& e = change_table.t[(t >> (56 - 8 * k)) & 0xFF];
            std::int32_t at[8];
            std::memcpy(at, e.at, sizeof at);
            const std::int32_t first = base + 8 * k;
            for (int j = 0; j < 8; ++j) out[n + j] = first + at[j];
            n += e.count;
        }
    }
    out[n] = out[n + 1] = out[n + 2] = width;
    return n;
}

// Sets pixels [s, e) of a cleared row to black.
void fill_black(std::uint8_t* row, int s, int e) {
    if (s >= e) return;
    const int sb = s >> 3, eb = (e - 1) >> 3;
    const unsigned head = 0xFFu >> (s & 7);
    const unsigned tail = (0xFFu << (7 - ((e - 1) & 7))) & 0xFFu;
    if (sb == eb) {
        row[sb] = std::uint8_t(row[sb] | (head & tail));
        return;
    }
    row[sb] = std::uint8_t(row[sb] | head);
    if (eb > sb + 1) std::memset(row + sb + 1, 0xFF, std::size_t(eb - sb - 1));
    row[eb] = std::uint8_t(row[eb] | tail);
}

void paint_row(std::uint8_t* row, int width, const std::int32_t* changes, int n) {
    for (int i = 0; i < n; i += 2) fill_black(row, changes[i], i + 1 < n ? changes[i + 1] : width);
}

// ---------------------------------------------------------------------------------------
// The private state

constexpr int mode_no_eol = 0x2;  // Group 4 rows carry no end-of-line codes
constexpr int mode_group4 = 0x1;

enum class RowResult { done, need_data, premature_eol, bad_code, bad_2d_code, bad_uncompressed };

// What a two-dimensional row reads next.
enum class Step : std::uint8_t { mode, first_run, second_run, uncompressed };

// The place of the row being decoded, kept between calls: every code read so far is
// counted here, so a row whose data ends resumes at the code that did not fit.
struct RowPlace {
    bool active = false;  // a row is partly decoded
    bool row_2d = false;
    int n = 0;            // changing elements found, in State::cur
    int a0 = -1;          // 2-D: the element a0 (-1 before the row); 1-D: pixels decoded
    int colour = 0;
    int p = 0;            // 2-D: the reference element searched from for b1
    int run = 0;          // make-up lengths read of the run being read
    int run1 = 0;         // horizontal mode: its first run, once read
    int x = 0;            // uncompressed mode: pixels decoded
    int x_at = 0;         // where the row stands, for diagnostics
    Step step = Step::mode;
};

struct State {
    int mode = 0;
    int group_options = 0;
    bool setup_called = false;
    bool setup_ok = false;
    int width = 0;
    int row_bytes = 0;          // stride of the caller's rows
    bool reverse = false;       // coded bytes are bit-reversed
    bool two_d = false;         // Group 3 two-dimensional coding
    bool failed = false;

    // Changing elements: the reference row and the row being coded, each width +
    // change_slack long.
    engine_ptr<std::int32_t> ref_mem, cur_mem;
    std::int32_t* ref = nullptr;
    std::int32_t* cur = nullptr;
    int nref = 0;

    // Decoding.
    std::vector<std::uint8_t> in;  // coded bytes taken from the caller
    BitReader br;
    bool eol_pending = true;       // an end-of-line code comes before the next row
    bool tag_pending = false;      // its tag bit is still to be read
    bool next_2d = false;          // the tag bit read with it
    RowPlace place;
    bool input_ended = false;      // supply had nothing more in this call
    bool pre_decode_waiting = false;  // pre-decode suspended before the first EOL
    long damaged_rows = 0;

    // Encoding.
    BitWriter bw;                  // coded bytes not yet handed on, and the partial byte
    std::size_t sent = 0;          // bytes of bw already copied out
    int k = 0, k_left = 0;
    bool closed = false;

    void reset_reference() {
        nref = 0;
        ref[0] = ref[1] = ref[2] = width;
    }
    void swap_rows(int ncur) {
        std::swap(ref, cur);
        nref = ncur;
    }
};

State* state_of(QEngCCITTFax* f) { return f ? static_cast<State*>(f->privateState) : nullptr; }

void destroy_state(QEngCCITTFax* f) {
    if (State* s = state_of(f)) {
        s->~State();
        qeng_internal_free(s);
        f->privateState = nullptr;
    }
}

const char* name_1d = "__Fax3Decode1D";
const char* name_2d = "__Fax3Decode2D";

// ---------------------------------------------------------------------------------------
// Decoding

// Bytes already read are dropped from the front of the buffer once there are this many,
// so that small pieces do not each move what is left.
constexpr std::size_t drop_threshold_bytes = 4096;

// Takes more coded bytes from the caller. The decoder never goes back past the reader's
// byte, so what lies before it can be dropped; a buffer fed in small pieces stays small,
// and each byte is copied a bounded number of times.
bool take_input(QEngCCITTFax& f, State& s) {
    if (s.input_ended) return false;
    if (f.count <= 0 || !f.position) {
        if (!f.supply || f.supply(&f, f.userData) <= 0 || f.count <= 0 || !f.position) {
            s.input_ended = true;
            return false;
        }
    }
    const std::size_t pos = s.br.bit_position();
    const std::size_t read_bytes = pos >> 3;
    const std::size_t drop =
        read_bytes >= drop_threshold_bytes && read_bytes * 2 >= s.in.size() ? read_bytes : 0;
    if (drop > 0) s.in.erase(s.in.begin(), s.in.begin() + std::ptrdiff_t(drop));
    const std::size_t old_size = s.in.size();
    const std::size_t n = std::size_t(f.count);
    if (s.reverse) {
        s.in.resize(old_size + n);
        for (std::size_t i = 0; i < n; ++i) s.in[old_size + i] = reverse_table.t[f.position[i]];
    } else {
        s.in.insert(s.in.end(), f.position, f.position + n);
    }
    f.position += n;
    f.count = 0;
    s.br.rebind(s.in.data(), s.in.size());
    s.br.set_bit_position(pos - drop * 8);
    return true;
}

// The shared end-of-line search over the reader.
struct EolReader {
    BitReader& br;
    bool have(unsigned k) const { return br.bits_left() >= k; }
    std::uint32_t peek(unsigned k) const { return br.peek(k); }
    void skip(unsigned k) { br.skip(k); }
};

// The end-of-line code before a Group 3 row and, with two-dimensional coding, its tag.
RowResult read_row_start(State& s) {
    if (s.eol_pending) {
        EolReader r{s.br};
        if (!skip_to_eol(r)) return RowResult::need_data;
        s.eol_pending = false;
        s.tag_pending = s.two_d;
    }
    if (s.tag_pending) {
        if (s.br.bits_left() < 1) return RowResult::need_data;
        s.next_2d = s.br.read(1) == 0;
        s.tag_pending = false;
    }
    return RowResult::done;
}

// Reads one run (make-up codes, then a terminating code) of the colour, adding to run,
// which holds the make-up codes read before the data last ran out (0 for a new run). The
// reader only ever passes whole codes, so need_data leaves it at the code that did not fit.
// t is decode_tables(), fetched once by the caller for the row.
inline RowResult read_run(BitReader& br, const DecodeTables& t, int colour, int& run) {
    const unsigned index_bits = colour ? black_index_bits : white_index_bits;
    for (;;) {
        const RunEntry e = t.run(colour, [&br](unsigned k) { return br.peek(k); });
        if (e.kind == RunKind::eol)
            return br.bits_left() < eol_bits ? RowResult::need_data : RowResult::premature_eol;
        if (e.kind == RunKind::invalid) {
            // A short tail may only look invalid because the zeros past it are padding.
            return br.bits_left() < index_bits ? RowResult::need_data : RowResult::bad_code;
        }
        if (e.len > br.bits_left()) return RowResult::need_data;
        br.skip(e.len);
        run += e.run;
        if (e.kind == RunKind::terminating) return RowResult::done;
        // Make-up codes are 64 or more each, so this bounds the loop by the width.
        if (run > max_width_pixels) return RowResult::bad_code;
    }
}

// Appends a changing element; one equal to the last cancels it (a run of length 0).
inline void push_change(std::int32_t* cur, int& n, int x) {
    if (n > 0 && cur[n - 1] == x)
        --n;
    else
        cur[n++] = x;
}

RowResult decode_1d(State& s, RowPlace& c) {
    BitReader& br = s.br;
    const DecodeTables& t = decode_tables();
    const int width = s.width;
    while (c.a0 < width) {
        c.x_at = c.a0;
        const RowResult r = read_run(br, t, c.colour, c.run);
        if (r != RowResult::done) return r;
        const int run = c.run;
        c.run = 0;
        if (run > width - c.a0) return RowResult::bad_code;
        c.a0 += run;
        if (c.a0 < width) push_change(s.cur, c.n, c.a0);
        c.colour ^= 1;
    }
    return RowResult::done;
}

// Uncompressed mode (T.4 annex A): pixels coded literally from x until an exit code,
// whose last bit gives the colour of the next run.
RowResult decode_uncompressed(State& s, int& n, int& x, int& colour) {
    BitReader& br = s.br;
    auto emit = [&](int c, int count) {
        if (count <= 0) return;
        if ((n & 1) != c) push_change(s.cur, n, x);
        x += count;
    };
    for (;;) {
        const std::size_t left = br.bits_left();
        const std::uint32_t v = br.peek(12);
        const int zeros = v == 0 ? 12 : __builtin_clz(v) - 20;
        if (zeros <= 5) {
            const unsigned len = unsigned(zeros) + 1;
            if (left < len) return RowResult::need_data;
            if (x + zeros + (zeros < 5 ? 1 : 0) > s.width) return RowResult::bad_uncompressed;
            br.skip(len);
            emit(0, zeros);
            if (zeros < 5) emit(1, 1);
        } else if (zeros <= 10) {
            const unsigned len = unsigned(zeros) + 2;  // zeros, a one, the colour bit
            if (left < len) return RowResult::need_data;
            const int whites = zeros - 6;
            if (x + whites > s.width) return RowResult::bad_uncompressed;
            br.skip(unsigned(zeros) + 1);
            const int tag = int(br.read(1));
            emit(0, whites);
            if (x < s.width && (n & 1) != tag) push_change(s.cur, n, x);
            colour = tag;
            return RowResult::done;
        } else {
            return left < 12 ? RowResult::need_data : RowResult::bad_uncompressed;
        }
    }
}

RowResult decode_2d(State& s, RowPlace& c) {
    // The reader and the row's place live in locals for the row: through the references
    // they would be reloaded after every store into the change list. They are written back
    // however the row stops, so a row cut short by the data resumes where it stopped.
    BitReader br = s.br;
    int n = c.n, x_at = c.x_at, a0 = c.a0, colour = c.colour, p = c.p;
    struct WriteBack {
        State& s;
        RowPlace& c;
        const BitReader& br;
        const int &n, &x_at, &a0, &colour, &p;
        ~WriteBack() {
            s.br = br;
            c.n = n;
            c.x_at = x_at;
            c.a0 = a0;
            c.colour = colour;
            c.p = p;
        }
    } write_back{s, c, br, n, x_at, a0, colour, p};
    const DecodeTables& t = decode_tables();
    const int width = s.width;
    const std::int32_t* ref = s.ref;
    std::int32_t* cur = s.cur;
    while (a0 < width) {
        switch (c.step) {
        case Step::mode:
            break;
        case Step::first_run:
        case Step::second_run: {
            if (c.step == Step::first_run) {
                const RowResult r = read_run(br, t, colour, c.run);
                if (r != RowResult::done) return r;
                c.run1 = c.run;
                c.run = 0;
                c.step = Step::second_run;
            }
            const RowResult r = read_run(br, t, colour ^ 1, c.run);
            if (r != RowResult::done) return r;
            const int run1 = c.run1, run2 = c.run;
            c.run = 0;
            c.step = Step::mode;
            const int start = a0 < 0 ? 0 : a0;
            if (run1 > width - start || run2 > width - start - run1) return RowResult::bad_code;
            const int a1 = start + run1, a2 = a1 + run2;
            if (a2 <= a0) return RowResult::bad_2d_code;  // no progress
            if (a1 < width) push_change(cur, n, a1);
            if (a2 < width) push_change(cur, n, a2);
            a0 = a2;
            continue;
        }
        case Step::uncompressed: {
            s.br = br;
            const RowResult r = decode_uncompressed(s, n, c.x, colour);
            br = s.br;
            if (r != RowResult::done) return r;
            c.step = Step::mode;
            if (c.x <= a0) return RowResult::bad_uncompressed;
            a0 = c.x;
            continue;
        }
        }
        x_at = a0 < 0 ? 0 : a0;
        // b1 is mostly zero to two changes on: two steps without a branch to mispredict,
        // then the loop for longer moves. All stop at the sentinels, which are width > a0.
        p += ref[p] <= a0;
        p += ref[p] <= a0;
        while (ref[p] <= a0) ++p;
        const int i = p + ((p & 1) != colour);
        const int b1 = ref[i];
        const ModeEntry e = t.mode[br.peek(mode_index_bits)];
        // Vertical codes are most of a page's codes: they are tested before the others.
        if (e.mode == Mode::vertical) {
            if (br.bits_left() < e.len) return RowResult::need_data;
            const int a1 = b1 + e.delta;
            if (a1 <= a0 || a1 > width) return RowResult::bad_2d_code;
            br.skip(e.len);
            // a1 lies past every change so far, so it never cancels one; at the width it is
            // stored but not counted (the list has room for the sentinels after it).
            cur[n] = a1;
            n += a1 < width;
            a0 = a1;
            colour ^= 1;
            continue;
        }
        switch (e.mode) {
        case Mode::pass:
            if (br.bits_left() < e.len) return RowResult::need_data;
            br.skip(e.len);
            a0 = ref[i + 1];
            break;
        case Mode::vertical:
            break;  // above
        case Mode::horizontal:
            if (br.bits_left() < e.len) return RowResult::need_data;
            br.skip(e.len);
            c.run = 0;
            c.step = Step::first_run;
            break;
        case Mode::extension:
            if (br.bits_left() < 10) return RowResult::need_data;
            if (br.peek(10) != 0x0F) return RowResult::bad_2d_code;  // 0000001111 only
            br.skip(10);
            c.x = a0 < 0 ? 0 : a0;
            c.step = Step::uncompressed;
            break;
        case Mode::eol: {
            if (br.bits_left() < eol_bits) return RowResult::need_data;
            return br.peek(eol_bits) <= eol_code ? RowResult::premature_eol
                                                 : RowResult::bad_2d_code;
        }
        case Mode::invalid:
            return RowResult::bad_2d_code;
        }
    }
    return RowResult::done;
}

// Decodes one row into dst (cleared), or goes on with the row a call before left when its
// data ran out. Leaves the reader past the row on done and on a resynchronisable damage;
// on need_data the row's place is kept and the reader stands at the first code not read.
RowResult decode_row(QEngCCITTFax& f, State& s, std::uint8_t* dst, bool& damaged) {
    damaged = false;
    RowPlace& c = s.place;
    if (!c.active) {
        if (!(s.mode & mode_no_eol)) {
            const RowResult r = read_row_start(s);
            if (r != RowResult::done) return r;
        }
        c = RowPlace{};
        c.active = true;
        c.row_2d = (s.mode & mode_group4) != 0 || (s.two_d && s.next_2d);
        if (!c.row_2d) c.a0 = 0;
    }
    const RowResult r = c.row_2d ? decode_2d(s, c) : decode_1d(s, c);
    if (r == RowResult::need_data) return r;
    c.active = false;
    const int n = c.n, x_at = c.x_at;
    const char* who = c.row_2d ? name_2d : name_1d;
    const int row = f.row;
    switch (r) {
    case RowResult::done:
    case RowResult::need_data:
        break;
    case RowResult::premature_eol:
        QEngError("%s: Premature EOL at scanline %d (x %d)\n", who, row, x_at);
        break;
    case RowResult::bad_code:
        QEngError("%s: Bad code word at scanline %d (x %d)", who, row, x_at);
        break;
    case RowResult::bad_2d_code:
        QEngError("%s: Bad 2D code word at scanline %d\n", who, row);
        break;
    case RowResult::bad_uncompressed:
        QEngError("%s: Bad uncompressed code word at scanline %d", who, row);
        break;
    }
    if (r != RowResult::done) {
        // Group 4 has no end-of-line code to find the next row by: the stream ends here.
        if (s.mode & mode_no_eol) return r;
        damaged = r != RowResult::premature_eol;
    }
    s.cur[n] = s.cur[n + 1] = s.cur[n + 2] = s.width;
    paint_row(dst, s.width, s.cur, n);
    s.swap_rows(n);
    if (!(s.mode & mode_no_eol)) s.eol_pending = true;
    return RowResult::done;
}

int decode_rows(QEngCCITTFax* f, unsigned char* buffer, int bytes) {
    State* s = state_of(f);
    if (!s) return 0;
    f->flags &= ~QENG_CCITT_SUSPENDED;
    if (!s->setup_ok || s->failed || !buffer || bytes <= 0) return 0;
    std::memset(buffer, 0, std::size_t(bytes));
    return engine_guard(nullptr, [&]() -> int {
        s->input_ended = false;
        int done = 0;
        const int rows = std::min(bytes / s->row_bytes, std::max(0, f->height - f->row));
        while (done < rows) {
            std::uint8_t* dst = buffer + std::size_t(done) * std::size_t(s->row_bytes);
            bool damaged = false;
            RowResult r = decode_row(*f, *s, dst, damaged);
            while (r == RowResult::need_data) {
                // The row keeps its place; it is painted into the buffer of the call that
                // completes it.
                if (!take_input(*f, *s)) {
                    f->flags |= QENG_CCITT_SUSPENDED;
                    return done;
                }
                r = decode_row(*f, *s, dst, damaged);
            }
            if (r != RowResult::done) {
                std::memset(dst, 0, std::size_t(s->row_bytes));
                s->failed = true;
                f->flags |= QENG_CCITT_FAILED;
                return done;
            }
            if (damaged) ++s->damaged_rows;
            ++done;
            ++f->row;
        }
        return done;
    });
}

int pre_decode(QEngCCITTFax* f) {
    State* s = state_of(f);
    if (!s) return 0;
    f->flags &= ~QENG_CCITT_SUSPENDED;
    if (!s->setup_ok || s->failed) return 0;
    s->input_ended = false;
    if (!s->pre_decode_waiting) {
        f->row = 0;
        s->in.clear();
        s->br = BitReader(s->in.data(), 0);
        s->reset_reference();
        s->eol_pending = !(s->mode & mode_no_eol);
        s->tag_pending = false;
        s->next_2d = false;
        s->place = RowPlace{};
    }
    s->pre_decode_waiting = false;
    if (!s->eol_pending && !s->tag_pending) return 1;
    return engine_guard(nullptr, [&]() -> int {
        while (read_row_start(*s) != RowResult::done) {
            if (!take_input(*f, *s)) {
                // Called again with more data, this goes on from here.
                s->pre_decode_waiting = true;
                f->flags |= QENG_CCITT_SUSPENDED;
                return 0;
            }
        }
        return 1;
    });
}

// ---------------------------------------------------------------------------------------
// Encoding

// The shared row coders' writer over a BitWriter or a batch of one: it never stops, so
// the coders' tests fold away.
template <class Bits>
struct Unbounded {
    Bits& bw;
    bool put(std::uint32_t bits, unsigned len) {
        bw.put(bits, len);
        return true;
    }
    // A stream begins on a byte, so the bits of the partial byte are its count modulo 8.
    std::uint64_t bits_written() const { return bw.pending_bits(); }
};

void encode_1d(State& s, int n) {
    Unbounded<BitWriter> w{s.bw};
    code_row_1d(w, s.cur, n, s.width);
}

void encode_2d(State& s) {
    BitWriter::Batch bw(s.bw);
    Unbounded<BitWriter::Batch> w{bw};
    code_row_2d(w, s.cur, s.ref, s.width);
}

// An end-of-line code with its fill and tag (-1 for none) through the shared coder.
void put_eol(State& s, bool fill, int tag) {
    Unbounded<BitWriter> w{s.bw};
    code_eol(w, fill, tag);
}

// Copies waiting coded bytes into the caller's buffers; false when no room can be had.
bool flush_out(QEngCCITTFax& f, State& s) {
    std::vector<std::uint8_t>& out = s.bw.bytes();
    while (s.sent < out.size()) {
        if (f.count >= f.bufferSize || !f.position) {
            if (!f.drain || f.drain(&f, f.userData) <= 0) return false;
            if (f.count < 0 || f.count >= f.bufferSize || !f.position) return false;
        }
        const std::size_t n = std::min(out.size() - s.sent, std::size_t(f.bufferSize - f.count));
        if (s.reverse) {
            for (std::size_t i = 0; i < n; ++i) f.position[i] = reverse_table.t[out[s.sent + i]];
        } else {
            std::memcpy(f.position, out.data() + s.sent, n);
        }
        f.position += n;
        f.count += int(n);
        s.sent += n;
    }
    out.clear();
    s.sent = 0;
    return true;
}

int pre_encode(QEngCCITTFax* f) {
    State* s = state_of(f);
    if (!s) return 0;
    f->flags &= ~QENG_CCITT_SUSPENDED;
    if (!s->setup_ok) return 0;
    f->row = 0;
    s->bw.clear();
    s->sent = 0;
    s->closed = false;
    s->reset_reference();
    if (s->two_d) {
        s->k = k_factor(f->resolution, f->resolutionUnit);
        s->k_left = 0;  // the first row is one-dimensional
    }
    return 1;
}

int encode_rows(QEngCCITTFax* f, const unsigned char* buffer, int bytes) {
    State* s = state_of(f);
    if (!s) return -1;
    f->flags &= ~QENG_CCITT_SUSPENDED;
    if (!s->setup_ok || s->closed || (!buffer && bytes > 0) || bytes < 0) return -1;
    return engine_guard(nullptr, [&]() -> int {
        if (!flush_out(*f, *s)) {
            f->flags |= QENG_CCITT_SUSPENDED;
            return 0;
        }
        const int rows = std::min(bytes / s->row_bytes, std::max(0, f->height - f->row));
        const bool group4 = (s->mode & mode_group4) != 0;
        const bool fill = (s->group_options & QENG_CCITT_FILLBITS) != 0;
        int done = 0;
        while (done < rows) {
            const std::uint8_t* src = buffer + std::size_t(done) * std::size_t(s->row_bytes);
            const int n = find_changes(src, s->width, s->cur);
            if (group4) {
                encode_2d(*s);
            } else {
                bool row_2d = false;
                if (s->two_d) {
                    row_2d = s->k_left > 0;
                    s->k_left = row_2d ? s->k_left - 1 : s->k - 1;
                }
                put_eol(*s, fill, s->two_d ? (row_2d ? 0 : 1) : -1);
                if (row_2d)
                    encode_2d(*s);
                else
                    encode_1d(*s, n);
            }
            s->swap_rows(n);
            ++done;
            ++f->row;
            if (!flush_out(*f, *s)) {
                // The row is coded; its bytes wait for room.
                f->flags |= QENG_CCITT_SUSPENDED;
                return done;
            }
            if (group4 && (f->flags & QENG_CCITT_DRAIN_ROWS) && f->count > 0 && f->drain &&
                f->drain(f, f->userData) <= 0) {
                f->flags |= QENG_CCITT_SUSPENDED;
                return done;
            }
        }
        return done;
    });
}

int post_encode(QEngCCITTFax* f) {
    State* s = state_of(f);
    if (!s) return 0;
    f->flags &= ~QENG_CCITT_SUSPENDED;
    if (!s->setup_ok) return 0;
    return engine_guard(nullptr, [&]() -> int {
        if (!s->closed) {
            if (s->mode & mode_group4) {
                // EOFB: two end-of-line codes (T.6 2.4.2).
                put_eol(*s, false, -1);
                put_eol(*s, false, -1);
            } else if (!(f->flags & QENG_CCITT_NO_RTC)) {
                // RTC: six end-of-line codes (T.4 4.1.4), each tagged one-dimensional.
                for (int i = 0; i < 6; ++i)
                    put_eol(*s, i == 0 && (s->group_options & QENG_CCITT_FILLBITS), s->two_d ? 1 : -1);
            }
            s->bw.flush_byte();
            s->closed = true;
        }
        if (!flush_out(*f, *s)) {
            f->flags |= QENG_CCITT_SUSPENDED;
            return 0;
        }
        return 1;
    });
}

// ---------------------------------------------------------------------------------------
// Set-up and life cycle

int setup_state(QEngCCITTFax* f) {
    State* s = state_of(f);
    if (!s) return 0;
    if (s->setup_called) return s->setup_ok ? 1 : 0;
    s->setup_called = true;
    if (f->bitsPerSample != 1) {
        QEngError("Bits/sample must be 1 for Group 3/4 encoding/decoding");
        return f->setupDone = 0;
    }
    if (f->width <= 0 || f->width > max_width_pixels || f->height < 0) {
        QEngError("__Fax3SetupState: Bad image size %d x %d", f->width, f->height);
        return f->setupDone = 0;
    }
    const int min_row_bytes = (f->width + 7) / 8;
    if (f->rowBytes == 0) f->rowBytes = min_row_bytes;
    if (f->rowBytes < min_row_bytes) {
        QEngError("__Fax3SetupState: %d row bytes cannot hold %d pixels", f->rowBytes, f->width);
        return f->setupDone = 0;
    }
    s->width = f->width;
    s->row_bytes = f->rowBytes;
    s->reverse = f->fillOrder != 0;
    s->two_d = !(s->mode & mode_group4) && (s->group_options & QENG_CCITT_2D);
    const auto bytes = checked_size(std::uint64_t(f->width) + change_slack, sizeof(std::int32_t));
    if (bytes) {
        s->ref_mem.reset(static_cast<std::int32_t*>(qeng_internal_malloc(std::size_t(*bytes))));
        s->cur_mem.reset(static_cast<std::int32_t*>(qeng_internal_malloc(std::size_t(*bytes))));
    }
    if (!s->ref_mem || !s->cur_mem) {
        QEngError("%s: No space for Fax3 reference line", "__Fax3SetupState");
        s->ref_mem.reset();
        s->cur_mem.reset();
        return f->setupDone = 0;
    }
    s->ref = s->ref_mem.get();
    s->cur = s->cur_mem.get();
    s->reset_reference();
    s->setup_ok = true;
    return f->setupDone = 1;
}

void close_codec(QEngCCITTFax*) { QEngDebug("__Fax3Close:\n"); }

}  // namespace

span<const Code> white_terminating() { return {white_term, 64}; }
span<const Code> black_terminating() { return {black_term, 64}; }
span<const Code> white_makeup() { return {white_make, 27}; }
span<const Code> black_makeup() { return {black_make, 27}; }
span<const Code> extended_makeup() { return {ext_make, 13}; }

int k_factor(int resolution, int resolution_unit) {
    const double dpi = resolution_unit == QENG_CCITT_UNIT_CM ? resolution * 2.54 : resolution;
    return dpi > 150 ? 4 : 2;
}

}  // namespace imgforge::ccitt

using namespace imgforge;
using namespace imgforge::ccitt;

extern "C" {

IMGFORGE_API int QEngCCITTFax3Init(QEngCCITTFax* fax) {
    if (!fax) return 0;
    destroy_state(fax);
    void* block = qeng_internal_calloc(1, sizeof(State));
    if (!block) {
        QEngError("QEngCCITTFax3Init: No space for state block\n");
        return 0;
    }
    State* s = new (block) State;
    s->group_options = fax->groupOptions;
    fax->privateState = s;
    fax->setupDone = 0;
    fax->setupDecode = setup_state;
    fax->preDecode = pre_decode;
    fax->decodeRows = decode_rows;
    fax->decodeStrip = decode_rows;
    fax->setupEncode = setup_state;
    fax->preEncode = pre_encode;
    fax->encodeRows = encode_rows;
    fax->encodeStrip = encode_rows;
    fax->postEncode = post_encode;
    fax->close = close_codec;
    fax->cleanup = destroy_state;
    return 1;
}

IMGFORGE_API int QEngCCITTFax4Init(QEngCCITTFax* fax) {
    if (!QEngCCITTFax3Init(fax)) return 0;
    state_of(fax)->mode |= mode_group4 | mode_no_eol;
    fax->flags |= 0x20003;
    return 1;
}

IMGFORGE_API int QEngCCITTFaxInit(QEngCCITTFax* fax) {
    if (!fax) return 0;
    fax->fillOrder = 0;
    if (fax->flags & QENG_CCITT_GROUP3) return QEngCCITTFax3Init(fax);
    if (fax->flags & QENG_CCITT_GROUP4) return QEngCCITTFax4Init(fax);
    return 0;
}

IMGFORGE_API int QEngCCITTProcess(QEngCCITTFax* fax, unsigned char* data, int length) {
    State* s = state_of(fax);
    if (!s) return 0;
    if (fax->flags & QENG_CCITT_DECODE) {
        if (fax->setupDecode(fax) > 0 && fax->preDecode(fax) > 0)
            fax->decodeRows(fax, data, length);
    } else {
        if (fax->setupEncode(fax) > 0 && fax->preEncode(fax) > 0 &&
            fax->encodeRows(fax, data, length) > 0)
            fax->postEncode(fax);
    }
    return 0;
}

IMGFORGE_API void QEngCCITTClose(QEngCCITTFax* fax) {
    if (!fax || !fax->privateState) return;
    close_codec(fax);
    destroy_state(fax);
}

IMGFORGE_API unsigned char* QEngReverseBits(unsigned char* data, int length) {
    if (!data || length <= 0) return data;
    for (int i = 0; i < length; ++i) data[i] = reverse_table.t[data[i]];
    return data + length;
}

}  // extern "C"
