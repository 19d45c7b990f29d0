// The symmetric edge-enhanced variant of floyd: the threshold is modulated by a pixel's
// deviation from the mean of its whole 3 x 3 neighbourhood (the scanline below included),
// so it runs one scanline behind its input; the diffusion keeps the Floyd-Steinberg
// sixteenths 7, 3, 5 and 1.
//
// Every image starts from empty filtered-value and error rows, and every separation has
// its own quantiser for its own level count.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/tone/floyd.h"
#include "qeng_state.h"

namespace imgforge::tone::floyd {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// The line passes at the full vector width where the processor has it.
#if defined(__clang__)
#define SYM_AVX512 __attribute__((target("avx512f,avx512bw"), min_vector_width(512)))
#else
#define SYM_AVX512 __attribute__((target("avx512f,avx512bw,prefer-vector-width=512")))
#endif
#endif

// The share m / 16 of an error, rounded half away from zero: below zero that is the floor of
// (m e + 7) / 16, so one arithmetic shift serves both signs and a vector pass needs no
// division's sign fix.
inline std::int32_t part(std::int32_t m, std::int32_t e) { return (m * e + 8 + (e >> 31)) >> 4; }

inline std::int32_t held(std::int32_t v, std::int32_t lo, std::int32_t hi) {
    if (unsigned(v - lo) > unsigned(hi - lo)) v = v < lo ? lo : hi;
    return v;
}

void load_row(const FloydOpState& st, unsigned s, const unsigned char* line, std::vector<std::int32_t>& row) {
    const SepView v = sep_view(st, s);
    const unsigned char* __restrict p = line + v.in_offset;
    std::int32_t* __restrict to = row.data() + 1;
    // The width held apart: the stores could otherwise change it for all the compiler knows.
    const int width = st.width;
    if (st.depth == 8 && v.stride == 1)
        for (int k = 0; k < width; ++k) to[k] = p[k];
    else if (st.depth == 16 && v.stride == 1)
        for (int k = 0; k < width; ++k) to[k] = sample_at(p, std::size_t(k), 16);
    else
        for (int k = 0; k < width; ++k) to[k] = sample_at(p, std::size_t(k) * v.stride, st.depth);
    row[0] = row[1];
    row[std::size_t(width) + 1] = row[std::size_t(width)];
}

// The quantiser of a separation of count levels over 0..top, with phantom levels beyond;
// reach is how far an excess may lie from 0 before, less any g(d), it leaves the share
// tables.
void make_quantiser(SymRows& r, int count, int top, bool phantom, std::int64_t reach) {
    // More levels than the samples hold quantise like one level per value.
    const int step = std::max(1, top / (count - 1)), half = step / 2;
    const int spacing = top == 255 ? 32 : 8192, offset = top == 255 ? 8 : 2048;
    const int margin = top == 255 ? 512 : 131072, base = spacing;
    const int wide = base + spacing * ((margin - base) / spacing);
    r.q_lo = phantom ? -wide : 0;
    r.q_hi = phantom ? top + wide : top;
    r.quant.resize(std::size_t(r.q_hi - r.q_lo + 1));
    for (int i = r.q_lo; i <= r.q_hi; ++i) {
        std::int32_t q;
        if (i < 0)
            q = spacing * ((i - offset) / spacing);
        else if (i > top)
            q = spacing * ((offset + i - top) / spacing) + top;
        else
            q = step * ((i + half) / step);
        r.quant[std::size_t(i - r.q_lo)] = q;
    }
    // Values beyond lo .. hi are quantised as the nearest end: on 8 bits the pairs reach past
    // the ends, as far as the excess may grow without leaving the share tables, so that only
    // an unlikely carry leaves them.
    std::int64_t inner = 0;
    for (int i = r.q_lo; i <= r.q_hi; ++i)
        inner = std::max<std::int64_t>(inner, std::abs(i - r.quant[std::size_t(i - r.q_lo)]));
    r.bounded = inner <= reach;
    const int wide_ex = top != 255 ? 0 : r.bounded ? int(std::min<std::int64_t>(1024, reach - inner)) : 1024;
    r.ex_lo = r.q_lo - wide_ex;
    r.ex_hi = r.q_hi + wide_ex;
    r.excess.resize(2 * std::size_t(r.ex_hi - r.ex_lo + 1));
    for (int f = r.ex_lo; f <= r.ex_hi; ++f) {
        const std::int32_t q = r.quant[std::size_t(std::clamp(f, r.q_lo, r.q_hi) - r.q_lo)];
        r.excess[2 * std::size_t(f - r.ex_lo)] = f - q;
        r.excess[2 * std::size_t(f - r.ex_lo) + 1] = held(q, 0, top);
    }
    r.pairs8.clear();
    if (top != 255 || !r.bounded) return;
    r.pairs8.resize(std::size_t(r.ex_hi - r.ex_lo + 1));
    for (std::size_t j = 0; j < r.pairs8.size(); ++j)
        r.pairs8[j] = SymPair{std::int64_t{r.excess[2 * j]} * std::int64_t(sizeof(SymShare)), r.excess[2 * j + 1], 0};
}

// The rows a line's passes read and write: input samples above, own and below, the error
// row and the filtered values the line above left it (pixel k at entry k + 1), and what the
// passes make, pixel k at entry k.
struct LineRows {
    const std::int32_t *P, *C, *X, *E, *F;
    std::int32_t *based, *carried, *at, *lead;
    int ex_lo;
    // The pixel that based, at and lead hold first: 0 for a line's rows, a block's first
    // pixel for a block's (whose based holds the pixel before it at entry -1).
    int origin;
};

// The rows of the line at cur, and of the one after it when two run at once (its error row
// the first's shares below, its filtered values above the first's new ones).
LineRows first_rows(SymRows& r) {
    return {r.prev.data(), r.cur.data(), r.next.data(), r.err.data(), r.fold.data(),
            r.based.data(), r.carried.data(), r.at.data(), r.lead.data(), r.ex_lo, 0};
}
LineRows second_rows(SymRows& r) {
    return {r.cur.data(), r.next.data(), r.after.data(), r.err2.data(), r.fnew.data(),
            r.based2.data(), nullptr, r.at2.data(), r.lead2.data(), r.ex_lo, 0};
}

// The parts of a pixel that wait for no other pixel of its line and vectorise: the sample
// less its neighbourhood's means, and the sample plus the error the previous line left it.
// (The previous line's filtered values are summed in the kernel, where they slide along in
// registers.)
// The means are the tables s12 and s6 worked out: the sums are never negative, and the
// division by a constant vectorises where the lookups would not.
// Offsets: the 8-bit bounded kernel's rows, with the previous line's filtered sums taken
// off the path from one pixel to the next too, in 32 bits where the previous line's values
// allow (the result: whether they did), over the pixels from .. to of a line of width.
// They allow it where its errors stay within 2^26 and its filtered values within the
// multiplier's table, -512 .. 512: then no deviation of the line leaves -1024 .. 1024, which
// the kernel's lookup of the multiplier covers unchecked. (The sum the quotient y is divided
// from is at most 9 x 512 + 8 + 7 x 255 = 6401 in size, so |y| stays within 6401 / 9 < 712
// from its start at 0, and a sample less its means within 255.)
template <bool Offsets>
__attribute__((always_inline)) inline bool neighbourhood_body(const LineRows& v, int from, int to) {
    const std::int32_t *P = v.P, *C = v.C, *X = v.X;
    const int o = v.origin;
    std::int32_t* based = v.based;
    for (int k = from; k < to; ++k) {
        const std::size_t i = std::size_t(k) + 1;
        const auto corners = std::uint32_t(P[i - 1] + P[i + 1] + X[i - 1] + X[i + 1]);
        const auto sides = std::uint32_t(C[i - 1] + C[i + 1] + P[i] + X[i]);
        if constexpr (Offsets)
            // 8-bit samples: the sums stay below 1027, where a multiply and a shift divide
            // exactly (up to 8194 by 12 and beyond by 6), in place of the wider quotient.
            based[k - o] = C[i] - std::int32_t(((corners + 6) * 5462u) >> 16) - std::int32_t(((sides + 3) * 10923u) >> 16);
        else
            based[k - o] = C[i] - std::int32_t((corners + 6) / 12) - std::int32_t((sides + 3) / 6);
    }
    const std::int32_t* E = v.E;
    if constexpr (!Offsets) {
        std::int32_t* carried = v.carried;
        for (int k = from; k < to; ++k) carried[k] = E[k + 1] + C[k + 1];
        return true;
    } else {
        // Errors and filtered values within 2^26 keep every sum below within 32 bits; they
        // are formed wrapping, and used only when that holds (the values plus 2^26, or-ed,
        // stay below 2^27).
        constexpr std::uint32_t bound = 1u << 26;
        constexpr auto unit = std::uint32_t(sizeof(SymPair));
        if (from >= to) return true;
        const auto ex_lo = std::uint32_t(v.ex_lo);
        std::int32_t* at = v.at;
        // The filtered values sum 3, 5 and 1 times those above right, above and above left
        // and 7 times the one to the left, rounded; the previous pixel's based is part of it.
        const std::int32_t* F = v.F;
        std::int32_t* lead = v.lead;
        auto sum = [F](int k) {
            return 3 * std::uint32_t(F[k + 2]) + 5 * std::uint32_t(F[k + 1]) + std::uint32_t(F[k]) + 8;
        };
        auto offset = [&](int k) {
            return std::int32_t(unit * (std::uint32_t(E[k + 1]) + std::uint32_t(C[k + 1]) - ex_lo));
        };
        constexpr std::uint32_t h = 512;
        std::uint32_t seen = 0;
        std::uint32_t reach = std::max(std::uint32_t(F[to + 1]) + h, std::uint32_t(F[from]) + h);
        int k = from;
        if (k == 0) {
            seen |= std::uint32_t(E[1]) + bound;
            reach = std::max(reach, std::uint32_t(F[1]) + h);
            at[0 - o] = offset(0);
            lead[0 - o] = std::int32_t(sum(0));
            k = 1;
        }
        for (; k < to; ++k) {
            seen |= std::uint32_t(E[k + 1]) + bound;
            reach = std::max(reach, std::uint32_t(F[k + 1]) + h);
            at[k - o] = offset(k);
            lead[k - o] = std::int32_t(sum(k) + 7 * std::uint32_t(based[k - o - 1]));
        }
        return seen < 2 * bound && reach <= 2 * h;
    }
}

template <bool Offsets>
bool neighbourhood_base(const LineRows& v, int from, int to) { return neighbourhood_body<Offsets>(v, from, to); }

#if defined(__x86_64__) || defined(__i386__)
// The divisions by constants take 32-bit multiplies, which the base instruction set lacks
// in vectors.
template <bool Offsets>
__attribute__((target("avx2"))) bool neighbourhood_avx2(const LineRows& v, int from, int to) {
    return neighbourhood_body<Offsets>(v, from, to);
}
template <bool Offsets>
SYM_AVX512 bool neighbourhood_avx512(const LineRows& v, int from, int to) {
    return neighbourhood_body<Offsets>(v, from, to);
}
#endif

template <bool Offsets>
bool neighbourhood(const LineRows& v, int from, int to) {
#if defined(__x86_64__) || defined(__i386__)
    static const convpipe::ip::KernelUnit unit = convpipe::ip::kernel_unit();
    if (unit == convpipe::ip::KernelUnit::avx512) return neighbourhood_avx512<Offsets>(v, from, to);
    if (unit == convpipe::ip::KernelUnit::avx2) return neighbourhood_avx2<Offsets>(v, from, to);
#endif
    return neighbourhood_base<Offsets>(v, from, to);
}
// The pixels off the tables: those whose value f lies off the pairs, and those whose
// deviation d lies off the multiplier's table.
struct Quantised {
    std::int32_t q;
    std::ptrdiff_t e;
};
inline Quantised off_pairs(const SymRows& r, std::int64_t f, std::ptrdiff_t u) {
    const std::int32_t q = r.quant[std::size_t((f < r.q_lo ? r.q_lo : r.q_hi) - r.q_lo)];
    return {q, u - q};
}
inline Quantised off_multiplier(const SymRows& r, double k1, std::int64_t d, std::int32_t a, std::int32_t err,
                                std::int32_t c) {
    const std::int32_t s = a + err;
    const auto f = static_cast<std::int64_t>(k1 * double(d) + double(s) + double(c));
    const std::int32_t q = r.quant[std::size_t((f < r.q_lo ? r.q_lo : f > r.q_hi ? r.q_hi : f) - r.q_lo)];
    return {q, (s + c) - q};
}

// Spreads the error e of pixel i: settles the error entry at i - 1, carries the ones at i and
// i + 1 on, and returns the share sent right.
inline std::int32_t spread(const SymTables& t, std::ptrdiff_t e, std::int32_t* Er, std::size_t i,
                           std::int32_t& gather, std::int32_t& b) {
    if (__builtin_expect(e >= -t.n && e <= t.n, 1)) {
        const std::int32_t* pe = t.parts.data() + 4 * (e + t.n);
        Er[i - 1] = gather + pe[0];
        gather = pe[1] + b;
        b = pe[2];
        return t.r7[std::size_t(e + t.n)];
    }
    const std::int32_t e32 = std::int32_t(e);
    const std::int32_t hh = part(3, e32), l = part(5, e32), nn = part(1, e32);
    Er[i - 1] = gather + hh;
    gather = l + b;
    b = nn;
    return e32 - hh - nn - l;
}

// The share of e sent right, as spread gives it.
inline std::int32_t sent_right(const SymTables& t, std::ptrdiff_t e) {
    if (__builtin_expect(e >= -t.n && e <= t.n, 1)) return t.r7[std::size_t(e + t.n)];
    const std::int32_t e32 = std::int32_t(e);
    return e32 - part(3, e32) - part(1, e32) - part(5, e32);
}

// The shares below of a line's errors, as spread settles them, at the entries from .. to
// (of 1 .. width): errs holds 16 times pixel k's error at k + 1 (the pixel loop's offsets, so
// that it need not scale them) and zero at both ends.
__attribute__((always_inline)) inline void below_body(const std::int32_t* __restrict errs, std::int32_t* __restrict Er,
                                                      int from, int to) {
    auto e = [errs](int j) { return errs[j] >> 4; };
    for (int j = from; j < to; ++j)
        Er[j] = (part(5, e(j)) + part(1, e(j - 1))) + part(3, e(j + 1));
}

void below_base(const std::int32_t* errs, std::int32_t* Er, int from, int to) { below_body(errs, Er, from, to); }

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void below_avx2(const std::int32_t* errs, std::int32_t* Er, int from, int to) {
    below_body(errs, Er, from, to);
}
SYM_AVX512 void below_avx512(const std::int32_t* errs, std::int32_t* Er, int from, int to) {
    below_body(errs, Er, from, to);
}
#endif

void below_range(const std::int32_t* errs, std::int32_t* Er, int from, int to) {
#if defined(__x86_64__) || defined(__i386__)
    static const convpipe::ip::KernelUnit unit = convpipe::ip::kernel_unit();
    if (unit == convpipe::ip::KernelUnit::avx512) return below_avx512(errs, Er, from, to);
    if (unit == convpipe::ip::KernelUnit::avx2) return below_avx2(errs, Er, from, to);
#endif
    below_base(errs, Er, from, to);
}

void below(const std::int32_t* errs, std::int32_t* Er, int width) {
    below_range(errs, Er, 1, width + 1);
    Er[0] = 0;  // error leaving on the left is dropped
}

// Held far beyond any real image's deviation, so the sums cannot overflow.
inline std::int64_t held_deviation(std::int64_t d) {
    if (__builtin_expect(d < -(1 << 28) || d > (1 << 28), 0)) d = d < 0 ? -(1 << 28) : 1 << 28;
    return d;
}

// What the 8-bit kernel where the tables are bounded reads beside a line's rows. Each table
// address one value, held apart: the compiler would otherwise keep the shares' address as a
// base and an offset, one more load and add a pixel.
struct Tables8 {
    const char* shares;
    const char* pairs;
    const std::int64_t* g16;
    std::size_t span;
    const SymRows* r;
    const SymTables* t;
    double k1;
};

Tables8 tables8(const FloydOpState& st, const SymRows& r) {
    static_assert(sizeof(SymPair) == sizeof(SymShare), "one multiplier offset serves both tables");
    constexpr std::int64_t unit = std::int64_t(sizeof(SymPair));
    static_assert(unit == 16, "an entry's offset is 16 times its error");
    const SymTables& t = st.symt;
    return {opaque(reinterpret_cast<const char*>(t.shares8.data() + t.n)),
            opaque(reinterpret_cast<const char*>(r.pairs8.data())),
            t.g16.data() + 2 * t.h,
            std::size_t(unit * (std::int64_t{r.ex_hi} - r.ex_lo)),
            &r,
            &t,
            st.k - 1.0};
}

// One line's rows through that kernel (cur, Er, Fn and errs from entry 1, pixel 0's), its
// output samples stride apart.
template <class Out>
struct LineRows8 {
    const std::int32_t *lead, *at, *based, *cur, *Er;
    std::int32_t *Fn, *errs;
    Out* out;
    std::size_t stride;
};
using Rows8 = LineRows8<unsigned char>;

// What passes from one pixel of a line to the next.
struct Carry8 {
    std::int64_t y, right;  // right: the share sent right as an offset
};

// The rows of the line at cur, its filtered values made in fn.
Rows8 first_rows8(SymRows& r, std::vector<std::int32_t>& fn, unsigned char* out, std::size_t stride) {
    return {r.lead.data(), r.at.data(), r.based.data(), r.cur.data() + 1, r.err.data() + 1,
            fn.data() + 1, r.errs.data() + 1, out, stride};
}

// The pixels off the tables, kept out of the loop: the rows it reads (which in a block are
// not the block's) would otherwise hold registers there.
template <class Out>
__attribute__((noinline, cold)) Carry8 step8_off(const Tables8& c, const LineRows8<Out>& l, Carry8 s, std::ptrdiff_t k,
                                                 std::int64_t d) {
    constexpr std::int64_t h = 512, unit = std::int64_t(sizeof(SymPair));
    Quantised o;
    if (d >= -h && d <= h) {
        const std::int64_t f = s.right + l.at[k] + c.g16[d];
        o = off_pairs(*c.r, f / unit + c.r->ex_lo, s.right / unit + l.Er[k] + l.cur[k]);
    } else {
        const std::int64_t kept = held_deviation(d);
        // The next sum takes 7 x the held value.
        s.y += kept - d;
        d = kept;
        o = off_multiplier(*c.r, c.k1, d, std::int32_t(s.right / unit), l.Er[k], l.cur[k]);
    }
    l.Fn[k] = std::int32_t(d);
    // Past the top the top level holds: for 3 levels that is 254, not 255.
    l.out[std::size_t(k) * l.stride] = static_cast<Out>(held(o.q, 0, 255));
    l.errs[k] = std::int32_t(unit * o.e);
    s.right = unit * sent_right(*c.t, o.e);
    return s;
}

// 7 v as one multiply: the compiler's shift and subtraction are two instructions a pixel for
// a path no shorter.
inline std::int64_t times7(std::int64_t v) {
#if defined(__x86_64__)
    std::int64_t r;
    asm("imulq $7, %1, %0" : "=r"(r) : "r"(v) : "cc");
    return r;
#else
    return 7 * v;
#endif
}

// Pixel k of a line. The path from one pixel to the next is the lookup of the pair at the
// share sent right plus (carried + g(d)), and the one of the share entry at the pair's
// excess, in tables shifted by g(d): two plain loads. The filtered value's own path, the
// quotient y of the rounded division by 16, runs beside it. Each pixel's error is kept; the
// shares below follow from them in a pass that vectorises.
// One range check stays: the rows' pass bounds d to the multiplier's lookup, whose entries
// past the multiplier's table put f past the pairs, but no bound from the tables alone keeps
// f within them.
// step8_on makes the pixel where it stays on the tables; where it does not, it returns false
// with only y moved on, and step8 makes it off them.
template <class Out>
__attribute__((always_inline)) inline bool step8_on(const Tables8& c, const LineRows8<Out>& l, Carry8& s,
                                                    std::ptrdiff_t k) {
    s.y = (times7(s.y) + l.lead[k]) / 16;
    const std::int64_t d = s.y + l.based[k];
    const std::int64_t gd = c.g16[d];
    // The parts off the path are summed apart, so that the path is the loads alone.
    const std::int64_t base = opaque(l.at[k] + gd);
    if (__builtin_expect(std::size_t(s.right + base) > c.span, 0)) return false;
    l.Fn[k] = std::int32_t(d);
    // Each offset on the path is read at base + offset, one plain load: the fields beside it
    // are read through a second copy of the base, so that the sum is not formed first.
    const char* pb = c.pairs + base;
    const std::int64_t ex = *reinterpret_cast<const std::int64_t*>(opaque(pb) + s.right);
    l.out[std::size_t(k) * l.stride] = static_cast<Out>(reinterpret_cast<const SymPair*>(pb + s.right)->code);
    const char* sb = c.shares - gd;
    s.right = *reinterpret_cast<const std::int64_t*>(opaque(sb) + ex);
    l.errs[k] = std::int32_t(ex - gd);
    return true;
}

template <class Out>
__attribute__((always_inline)) inline void step8(const Tables8& c, const LineRows8<Out>& l, Carry8& s,
                                                 std::ptrdiff_t k) {
    // A copy of the tables: their own address would leave the loop, which would then read
    // them back from memory every pixel.
    if (__builtin_expect(!step8_on(c, l, s, k), 0)) s = step8_off(Tables8(c), l, s, k, s.y + l.based[k]);
}

__attribute__((always_inline)) inline void run8(const Tables8& c, const Rows8& l, Carry8& s, std::ptrdiff_t from,
                                                std::ptrdiff_t to) {
    for (std::ptrdiff_t k = from; k < to; ++k) step8(c, l, s, k);
}

// The 8-bit kernel where the tables are bounded, one line. False, with nothing written,
// where the previous line's values are too wide for its rows. Kept out of its caller, so
// that the loop has the registers to itself.
__attribute__((noinline)) bool kernel8(FloydOpState& st, SymRows& r, unsigned char* out, std::size_t stride) {
    if (!neighbourhood<true>(first_rows(r), 0, st.width)) return false;
    const Tables8 c = tables8(st, r);
    Carry8 s{r.fnew[0], 0};
    run8(c, first_rows8(r, r.fnew, out, stride), s, 0, st.width);
    // Every entry of the previous line's errors the loop read is taken.
    below(r.errs.data(), r.err.data(), st.width);
    return true;
}

// How far the first line's chain runs ahead of the second's: the second's rows are made a
// block at a time from the first's errors and filtered values up to one pixel past the
// block, so that a loop advances both chains, their latencies overlapping. Each block's
// passes have a fixed cost, and each line's ends a block's pixels run alone: 128 weighs
// them best on the A4 page (64 and 256 run slower).
constexpr int pair_block = 128;

// Both lines' rows over a block, in the kernel's own frame: the paired loop reaches every
// one of them from the frame and one index, which leaves the registers that a base per row
// and line would take (more than there are) to the two chains. Its codes are held as words
// for the same reason, and narrowed as they leave.
// The second line's rows are made there by its rows' pass, its based one entry on, after
// the previous block's last.
struct PairBlock {
    std::int32_t lead[2][pair_block], at[2][pair_block], based[2][pair_block + 1];
    std::int32_t fn[2][pair_block], errs[2][pair_block], code[2][pair_block];
};

// The moves in and out of a block: n entries of each of count rows from from[i] to to[i],
// and the codes, narrowed, to out stride apart.
struct BlockMoves {
    const std::int32_t* from[6];
    std::int32_t* to[6];
    int count;
    const std::int32_t* codes[2];
    unsigned char* out[2];
    std::size_t stride;
};

__attribute__((always_inline)) inline void move_block_body(const BlockMoves& m, int n) {
    for (int i = 0; i < m.count; ++i) {
        const std::int32_t* __restrict s = m.from[i];
        std::int32_t* __restrict d = m.to[i];
        // A whole block's length known, the copy is a few full-width moves.
        if (n == pair_block)
            for (int j = 0; j < pair_block; ++j) d[j] = s[j];
        else
            for (int j = 0; j < n; ++j) d[j] = s[j];
    }
    for (int i = 0; i < 2 && m.out[i] != nullptr; ++i) {
        const std::int32_t* __restrict s = m.codes[i];
        unsigned char* __restrict d = m.out[i];
        if (m.stride != 1)
            for (int j = 0; j < n; ++j) d[std::size_t(j) * m.stride] = static_cast<unsigned char>(s[j]);
        else if (n == pair_block)
            for (int j = 0; j < pair_block; ++j) d[j] = static_cast<unsigned char>(s[j]);
        else
            for (int j = 0; j < n; ++j) d[j] = static_cast<unsigned char>(s[j]);
    }
}

void move_block_base(const BlockMoves& m, int n) { move_block_body(m, n); }

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void move_block_avx2(const BlockMoves& m, int n) { move_block_body(m, n); }
SYM_AVX512 void move_block_avx512(const BlockMoves& m, int n) { move_block_body(m, n); }
#endif

void move_block(const BlockMoves& m, int n) {
#if defined(__x86_64__) || defined(__i386__)
    static const convpipe::ip::KernelUnit unit = convpipe::ip::kernel_unit();
    if (unit == convpipe::ip::KernelUnit::avx512) return move_block_avx512(m, n);
    if (unit == convpipe::ip::KernelUnit::avx2) return move_block_avx2(m, n);
#endif
    move_block_base(m, n);
}

using Lane = LineRows8<std::int32_t>;

// Line i's rows in the block; cur and Er are the line's own, from the block's first pixel.
Lane block_lane(PairBlock& blk, int i, const std::int32_t* cur, const std::int32_t* Er) {
    return {blk.lead[i], blk.at[i], blk.based[i] + 1, cur, Er, blk.fn[i], blk.errs[i], blk.code[i], 1};
}

// The paired loop over pixels j .. n - 1 of both lines' blocks, as far as a pixel that leaves
// the tables (then first tells whose it is; y has moved on). Kept apart and free of calls, so
// that its chains and tables have the registers to themselves. Full: a whole block, whose
// length then takes no register.
template <bool Full>
__attribute__((noinline)) int pair_loop(const Tables8& tables, PairBlock& blk, Carry8& a_carry, Carry8& b_carry, int j,
                                        int n, bool& first) {
    if constexpr (Full) n = pair_block;
    const Tables8 c = tables;
    Carry8 sa = a_carry, sb = b_carry;
    const Lane la = block_lane(blk, 0, nullptr, nullptr), lb = block_lane(blk, 1, nullptr, nullptr);
    for (; j < n; ++j) {
        if (__builtin_expect(!step8_on(c, la, sa, j), 0)) {
            first = true;
            break;
        }
        if (__builtin_expect(!step8_on(c, lb, sb, j), 0)) {
            first = false;
            break;
        }
    }
    a_carry = sa;
    b_carry = sb;
    return j;
}

// n pixels of each line, from a0 of the first and b0 of the second (its rows in the block
// already), in one loop.
__attribute__((always_inline)) inline void run8_pair(const Tables8& c, PairBlock& blk, const Rows8& a, Carry8& sa,
                                                     int a0, const Rows8& b, Carry8& sb, int b0, int n) {
    move_block({{a.lead + a0, a.at + a0, a.based + a0}, {blk.lead[0], blk.at[0], blk.based[0] + 1}, 3, {}, {}, 1}, n);
    const Lane la = block_lane(blk, 0, a.cur + a0, a.Er + a0), lb = block_lane(blk, 1, b.cur + b0, b.Er + b0);
    for (int j = 0;; ++j) {
        bool first = false;
        j = n == pair_block ? pair_loop<true>(c, blk, sa, sb, j, n, first)
                            : pair_loop<false>(c, blk, sa, sb, j, n, first);
        if (j == n) break;
        if (first) {
            sa = step8_off(c, la, sa, j, sa.y + la.based[j]);
            step8(c, lb, sb, j);
        } else {
            sb = step8_off(c, lb, sb, j, sb.y + lb.based[j]);
        }
    }
    move_block({{blk.fn[0], blk.errs[0], blk.fn[1], blk.errs[1]},
                {a.Fn + a0, a.errs + a0, b.Fn + b0, b.errs + b0},
                4,
                {blk.code[0], blk.code[1]},
                {a.out + std::size_t(a0) * a.stride, b.out + std::size_t(b0) * b.stride},
                a.stride},
               n);
}

// The same kernel over the line at cur and the one after it at once. Its filtered values
// are made in fold, whose values the first line's passes took before: the rows step down
// as after two lines. Returns the lines made: 0 where the first line's values are too wide
// for its rows (nothing written), 1 where the second's are (the first made, its errors in
// errs), else 2.
__attribute__((noinline)) int kernel8_pair(FloydOpState& st, SymRows& r, unsigned char* out0, unsigned char* out1,
                                           std::size_t stride) {
    const int width = st.width;
    if (!neighbourhood<true>(first_rows(r), 0, width)) return 0;
    const Tables8 c = tables8(st, r);
    const Rows8 a = first_rows8(r, r.fnew, out0, stride);
    const Rows8 b{r.lead2.data(), r.at2.data(), r.based2.data(), r.next.data() + 1, r.err2.data() + 1,
                  r.fold.data() + 1, r.errs2.data() + 1, out1, stride};
    Carry8 sa{r.fnew[0], 0}, sb{r.fold[0], 0};
    PairBlock blk;
    LineRows second = second_rows(r);
    second.lead = blk.lead[1];
    second.at = blk.at[1];
    second.based = blk.based[1] + 1;
    int a_done = std::min(width, pair_block + 1), b_done = 0;
    run8(c, a, sa, 0, a_done);
    // Each block of the second line follows the previous one: the first's chain a block
    // and a pixel ahead, the pairs run a block, or as far as the first line's end.
    while (a_done < width) {
        below_range(r.errs.data(), r.err2.data(), b_done + 1, a_done);
        second.origin = b_done;
        if (b_done > 0) blk.based[1][0] = blk.based[1][pair_block];
        if (!neighbourhood<true>(second, b_done, a_done - 1)) {
            run8(c, a, sa, a_done, width);
            return 1;
        }
        const int n = std::min(width - a_done, pair_block);
        run8_pair(c, blk, a, sa, a_done, b, sb, b_done, n);
        a_done += n;
        b_done += n;
    }
    // The rest of the second line from its rows: those of the last block's pixels not run
    // made again, on from the last one run.
    below_range(r.errs.data(), r.err2.data(), b_done + 1, width + 1);
    if (b_done > 0) r.based2[std::size_t(b_done) - 1] = blk.based[1][b_done - second.origin];
    if (!neighbourhood<true>(second_rows(r), b_done, width)) return 1;
    run8(c, b, sb, b_done, width);
    below(r.errs2.data(), r.err.data(), width);
    return 2;
}

template <unsigned Depth, bool Bounded>
void kernel(FloydOpState& st, SymRows& r, unsigned char* out, std::size_t stride) {
    constexpr int top = Depth == 8 ? 255 : 65535;
    const SymTables& t = st.symt;
    neighbourhood<false>(first_rows(r), 0, st.width);
    // The distribution and multiplier tables cover -n..n and -h..h.
    constexpr int n = Depth == 8 ? 1024 : 262144, h = Depth == 8 ? 512 : 131072;
    const std::int32_t* __restrict r7 = t.r7.data() + n;
    const std::int32_t* __restrict parts = t.parts.data() + 4 * n;
    const std::int32_t* __restrict g = t.g.data() + h;
    const std::int32_t* __restrict fold = r.fold.data();
    const std::int32_t* __restrict based = r.based.data();
    const std::int32_t* __restrict carried = r.carried.data();
    const std::int32_t* __restrict cur = r.cur.data();
    std::int32_t* __restrict Fn = r.fnew.data();
    std::int32_t* __restrict Er = r.err.data();
    const std::int32_t* __restrict pairs = r.excess.data() - 2 * std::ptrdiff_t(r.ex_lo);
    const std::ptrdiff_t ex_lo = r.ex_lo, ex_span = std::ptrdiff_t(r.ex_hi) - r.ex_lo;
    const double k1 = st.k - 1.0;
    const std::ptrdiff_t width = st.width;
    // The carried error a, 64 bits wide so that no widening sits on the path from one pixel
    // to the next: that path is the lookup of a + (carried + g(d)) and the one of the share
    // sent right, r7 less g(d) indexed by the excess.
    std::ptrdiff_t a = 0;
    std::int32_t b = 0;
    // The new filtered value at i - 1 and the error entry at i - 1 that still gathers.
    std::int64_t fn = Fn[0];
    std::int32_t gather = Er[0];
    // The previous line's filtered values at i - 1 and i, slid along.
    std::int64_t f_left = fold[0], f_here = fold[1];
    for (std::ptrdiff_t k = 0; k < width; ++k) {
        const std::size_t i = std::size_t(k) + 1;
        const std::int64_t f_right = fold[i + 1];
        const std::int64_t fsum = 3 * f_right + 5 * f_here + f_left + 8;
        f_left = f_here;
        f_here = f_right;
        const std::int64_t d = held_deviation((7 * fn + fsum) / 16 + based[k]);
        fn = d;
        Fn[i] = std::int32_t(d);
        // With d in the multiplier's table and f within the pairs, the error u - Q(f) is
        // excess(f) - g(d).
        Quantised o;
        if (__builtin_expect(d >= -h && d <= h, 1)) {
            const std::ptrdiff_t gd = g[d], base = std::ptrdiff_t(carried[k]) + gd;
            if (__builtin_expect(std::size_t(a + (base - ex_lo)) <= std::size_t(ex_span), 1)) {
                const std::int32_t* p = pairs + 2 * base;
                const std::ptrdiff_t ex = p[2 * a];
                const std::int32_t q = p[2 * a + 1];
                const std::int32_t* pe;
                if constexpr (Bounded) {
                    // The share tables hold every excess less g(d): both are read from
                    // tables shifted by g(d), so nothing comes between the two lookups.
                    put_sample(out, std::size_t(k) * stride, Depth, q);
                    a = opaque(r7 - gd)[ex];
                    pe = opaque(parts - 4 * gd) + 4 * ex;
                    Er[i - 1] = gather + pe[0];
                    gather = pe[1] + b;
                    b = pe[2];
                    continue;
                }
                o = {q, ex - gd};
                if (__builtin_expect(std::size_t(o.e + n) <= std::size_t(2 * n), 1)) {
                    put_sample(out, std::size_t(k) * stride, Depth, q);
                    a = (r7 - gd)[ex];
                    pe = parts + 4 * o.e;
                    Er[i - 1] = gather + pe[0];
                    gather = pe[1] + b;
                    b = pe[2];
                    continue;
                }
            } else {
                o = off_pairs(r, std::int64_t(a) + base, a + Er[i] + cur[i]);
            }
        } else {
            o = off_multiplier(r, k1, d, std::int32_t(a), Er[i], cur[i]);
        }
        // Past the top the top level holds: for 3 levels on 8 bits that is 254, not 255.
        put_sample(out, std::size_t(k) * stride, Depth, held(o.q, 0, top));
        a = spread(t, o.e, Er, i, gather, b);
    }
    Er[std::size_t(width)] = gather;
    Er[0] = 0;  // error leaving on the left is dropped
}

}  // namespace

void make_symmetric(FloydOpState& st) {
    const bool eight = st.depth == 8;
    const int top = eight ? 255 : 65535;
    SymTables& t = st.symt;
    t.n = eight ? 1024 : 262144;
    t.h = eight ? 512 : 131072;
    const std::size_t span = std::size_t(2 * t.n + 1);
    t.r7.resize(span);
    t.parts.assign(4 * span, 0);
    for (std::int32_t e = -t.n; e <= t.n; ++e) {
        const std::size_t i = std::size_t(e + t.n);
        std::int32_t* p = t.parts.data() + 4 * i;
        p[0] = part(3, e);
        p[1] = part(5, e);
        p[2] = part(1, e);
        t.r7[i] = e - p[2] - p[1] - p[0];
    }
    t.g.resize(std::size_t(2 * t.h + 1));
    for (std::int32_t d = -t.h; d <= t.h; ++d) t.g[std::size_t(d + t.h)] = static_cast<std::int32_t>((st.k - 1.0) * d);
    t.shares8.clear();
    t.g16.clear();
    if (eight) {
        t.shares8.resize(span);
        for (std::size_t i = 0; i < span; ++i) t.shares8[i] = SymShare{std::int64_t{t.r7[i]} * std::int64_t(sizeof(SymPair)), 0};
        // Twice the multiplier's reach, every deviation a line of the kernel can meet: those
        // past the multiplier's own put any pixel past the pairs, onto the path that holds them.
        t.g16.assign(2 * t.g.size() - 1, std::int64_t{1} << 40);
        for (std::size_t i = 0; i < t.g.size(); ++i)
            t.g16[std::size_t(t.h) + i] = std::int64_t{t.g[i]} * std::int64_t(sizeof(SymShare));
    }
    const std::int64_t g_reach = std::max(std::abs(std::int64_t{t.g.front()}), std::abs(std::int64_t{t.g.back()}));
    const std::int64_t reach = std::int64_t{t.n} - g_reach;
    const std::size_t w = std::size_t(st.width) + 2;
    st.sym.assign(st.seps, SymRows{});
    for (unsigned s = 0; s < st.seps; ++s) {
        SymRows& r = st.sym[s];
        for (auto* row : {&r.prev, &r.cur, &r.next, &r.after, &r.fold, &r.fnew, &r.err}) row->assign(w, 0);
        r.based.assign(std::size_t(st.width), 0);
        r.carried.assign(std::size_t(st.width), 0);
        make_quantiser(r, st.levels[s], top, st.phantom, reach);
        const std::size_t wide = r.pairs8.empty() ? 0 : std::size_t(st.width);
        for (auto* row : {&r.at, &r.lead, &r.based2, &r.at2, &r.lead2}) row->assign(wide, 0);
        for (auto* row : {&r.errs, &r.errs2, &r.err2}) row->assign(wide == 0 ? 0 : wide + 2, 0);
    }
    st.paired_out.assign(st.out_line_bytes, 0);
    st.paired_line = -1;
}

namespace {

// Moves every separation's rows down to line: next loaded below it, or line repeated below
// the image's last.
void step_down(FloydOpState& st, const unsigned char* line, const unsigned char* next) {
    if (st.rows_loaded == 0) {
        for (unsigned s = 0; s < st.seps; ++s) {
            load_row(st, s, line, st.sym[s].cur);
            load_row(st, s, line, st.sym[s].next);
        }
        st.rows_loaded = 1;
    }
    const bool last = st.rows_loaded >= st.height || next == nullptr;
    for (unsigned s = 0; s < st.seps; ++s) {
        SymRows& r = st.sym[s];
        std::swap(r.prev, r.cur);
        std::swap(r.cur, r.next);
        std::swap(r.fold, r.fnew);
        if (last)
            r.next = r.cur;
        else
            load_row(st, s, next, r.next);
    }
    if (!last) ++st.rows_loaded;
}

void line_kernel(FloydOpState& st, SymRows& r, unsigned char* out, std::size_t stride) {
    if (st.depth == 8) {
        if (!r.bounded)
            kernel<8, false>(st, r, out, stride);
        else if (!kernel8(st, r, out, stride))
            kernel<8, true>(st, r, out, stride);
    } else {
        r.bounded ? kernel<16, true>(st, r, out, stride) : kernel<16, false>(st, r, out, stride);
    }
}

}  // namespace

void symmetric_line(FloydOpState& st, const unsigned char* line, const unsigned char* next, unsigned char* out) {
    step_down(st, line, next);
    for (unsigned s = 0; s < st.seps; ++s) {
        const SepView v = sep_view(st, s);
        line_kernel(st, st.sym[s], out + v.out_offset, v.stride);
    }
    copy_rest(st, line, out);
    ++st.lines_produced;
}

void symmetric_pair(FloydOpState& st, const unsigned char* line0, const unsigned char* line1,
                    const unsigned char* next, unsigned char* out0, unsigned char* out1) {
    // A first line that is the image's last has no second.
    if (st.rows_loaded >= st.height) {
        symmetric_line(st, line0, line1, out0);
        symmetric_line(st, line1, next, out1);
        return;
    }
    step_down(st, line0, line1);
    const bool last = st.rows_loaded >= st.height || next == nullptr;
    for (unsigned s = 0; s < st.seps; ++s) {
        SymRows& r = st.sym[s];
        if (last)
            r.after = r.next;
        else
            load_row(st, s, next, r.after);
    }
    if (!last) ++st.rows_loaded;
    for (unsigned s = 0; s < st.seps; ++s) {
        const SepView v = sep_view(st, s);
        SymRows& r = st.sym[s];
        unsigned char *to0 = out0 + v.out_offset, *to1 = out1 + v.out_offset;
        const int made = st.depth == 8 && r.bounded ? kernel8_pair(st, r, to0, to1, v.stride) : 0;
        if (made == 0)
            line_kernel(st, r, to0, v.stride);
        else if (made == 1)
            below(r.errs.data(), r.err.data(), st.width);
        // The second line's rows, as step_down leaves them.
        std::swap(r.prev, r.cur);
        std::swap(r.cur, r.next);
        std::swap(r.next, r.after);
        std::swap(r.fold, r.fnew);
        if (made < 2) line_kernel(st, r, to1, v.stride);
    }
    copy_rest(st, line0, out0);
    copy_rest(st, line1, out1);
    st.lines_produced += 2;
}

void symmetric_window_line(FloydOpState& st, unsigned char* const* window, unsigned char* out) {
    if (st.rows_loaded == 0) st.paired_line = -1;
    if (st.paired_line >= 0) {
        std::memcpy(out, st.paired_out.data(), st.out_line_bytes);
        st.paired_line = -1;
    } else if (window[1] != nullptr) {
        symmetric_pair(st, window[0], window[1], window[2], out, st.paired_out.data());
        st.paired_line = st.lines_produced - 1;
    } else {
        symmetric_line(st, window[0], nullptr, out);
    }
}

}  // namespace imgforge::tone::floyd

using namespace imgforge::tone::floyd;
using imgforge::msg;

namespace {

int symmetric_window(FloydOpState* st, unsigned char** window, unsigned char* out, unsigned depth) {
    if (st == nullptr || window == nullptr || window[0] == nullptr || out == nullptr) return 0;
    if (st->depth != depth || st->sym.size() != st->seps) return 0;
    symmetric_line(*st, window[0], window[1], out);
    return 1;
}

}  // namespace

extern "C" {

IMGFORGE_API int __NFloyd8BitEdgePhantomSymmetricProcess_delay(FloydOpState* st, unsigned char** window,
                                                               unsigned char* out) {
    return symmetric_window(st, window, out, 8);
}

IMGFORGE_API int __NFloyd16BitEdgePhantomSymmetricProcess_delay(FloydOpState* st, unsigned char** window,
                                                                unsigned char* out) {
    return symmetric_window(st, window, out, 16);
}

IMGFORGE_API int __NFloyd16BitEdgePhantomSymmetricProcess(FloydOpState* st) {
    if (st == nullptr) return 0;
    QEngState* s = &st->head.base.state;
    if (s->outChunks == nullptr || s->outChunks[0] == nullptr)
        return fail(s, msg::chunks, -1, "Error getting output chunk");
    if (s->inChunks == nullptr || s->inChunks[0] == nullptr)
        return fail(s, msg::chunks, -1, "Error getting input chunk.");
    if (st->depth != 16 || st->sym.size() != st->seps) return fail(s, msg::processing, -1, "No 16 bit symmetric tables");
    const QEngChunk in = *s->inChunks[0];
    QEngChunk& out = *s->outChunks[0];
    const std::size_t in_line = st->in_line_bytes, out_line = st->out_line_bytes;
    if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
        std::uint64_t(in.lines) * in_line > std::uint64_t(in.bytes))
        return fail(s, msg::chunks, -1, "Error getting input chunk.");
    const int lines = std::min(in.lines, st->height - st->chunk_lines);
    const bool ends = st->chunk_lines + lines == st->height;
    const int produce = (st->holding ? lines : std::max(lines - 1, 0)) + (ends && (st->holding || lines > 0) ? 1 : 0);
    try {
        st->chunk_out.resize(std::size_t(produce) * out_line);
        st->held_line.resize(in_line);
    } catch (const std::bad_alloc&) {
        return fail(s, msg::allocation, 0, "Error setting output chunk.");
    }
    int made = 0;
    for (int j = 0; j < lines; ++j) {
        const unsigned char* line = in.data + std::size_t(j) * in_line;
        if (st->holding) symmetric_line(*st, st->held_line.data(), line, st->chunk_out.data() + std::size_t(made++) * out_line);
        std::memcpy(st->held_line.data(), line, in_line);
        st->holding = true;
    }
    st->chunk_lines += lines;
    if (ends && st->holding) {
        symmetric_line(*st, st->held_line.data(), nullptr, st->chunk_out.data() + std::size_t(made++) * out_line);
        st->holding = false;
    }
    out = QEngChunk{};
    out.data = st->chunk_out.data();
    out.bytes = int(std::size_t(made) * out_line);
    out.lines = made;
    out.flags = ends ? QENG_CHUNK_LAST : 0;
    return 1;
}

}  // extern "C"
