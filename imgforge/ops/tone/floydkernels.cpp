// The tables and line kernels of floyd's plain mode: 8-bit kernels that look every share of
// an error up in a table built once per image, 16-bit kernels that compute the shares in
// floating point, each in a plain, an edge (threshold modulated by the edge factor K) and
// an edge-with-phantom-levels form.
//
// A sample plus its carried error can pass what the tables cover (weights whose norm is
// below their sum, rounding): the value and the error are held to the tables' range, so a
// lookup never leaves its table.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/tone/floyd.h"

namespace imgforge::tone::floyd {
namespace {

constexpr int phantom_spacing8 = 32, phantom_offset8 = 8, phantom_margin8 = 512;
constexpr int phantom_spacing16 = 8192, phantom_offset16 = 2048, phantom_margin16 = 131072;

bool near_one(double k) { return k > 0.999999 && k < 1.000001; }

// The level number and level of v in 0..top for count levels.
struct Step {
    double step, inv;
    explicit Step(int top, int count) : step(double(top) / double(count - 1)), inv(1.0 / step) {}
    std::int32_t index(int v) const { return rnd(double(v) * inv); }
    std::int32_t level(int v) const { return rnd(step * double(index(v))); }
};

// The 8-bit error table: 2R entries for e = -R .. R-1, six shares each (w5 .. w1, then the
// remainder for the right neighbour, so the shares always add up to the error).
void make_shares(FloydOpState& st) {
    const int r = st.r;
    const double* w = st.w;
    st.shares.assign(std::size_t(2 * r) * 6, 0);
    for (int e = -r; e < r; ++e) {
        std::int32_t* sh = st.shares.data() + std::size_t(e + r) * 6;
        sh[0] = rnd(e * (1.0 - w[0] - w[1] - w[2] - w[3] - w[4]));
        sh[1] = rnd(e * w[4]);
        sh[2] = rnd(e * w[3]);
        sh[3] = rnd(e * w[2]);
        sh[4] = rnd(e * w[1]);
        sh[5] = e - sh[0] - sh[1] - sh[2] - sh[3] - sh[4];
    }
}

void make_edge(FloydOpState& st, int entries) {
    st.edge.resize(std::size_t(entries));
    for (int i = 0; i < entries; ++i) st.edge[std::size_t(i)] = rnd(i * st.k);
}

// Phantom levels of v beyond 0..top: spaced S apart, offset D.
std::int32_t phantom_level(int v, int top, int spacing, int offset) {
    if (v < 0) return rnd(double(spacing) * double((v - offset) / spacing));
    return spacing * ((v - top + offset) / spacing) + top;
}

void start_build(FloydOpState& st) {
    release_tables(st);
    make_rows(st);
    if (st.symmetric) make_symmetric(st);
    st.quant.resize(st.seps);
}

// Tables over v = lo .. hi: code(v) the level of v held to 0..top, level(v) that level, or
// the phantom level beyond the range when spacing is not 0.
void make_quantiser(Quantiser& q, int count, int top, int lo, int hi, int spacing, int offset) {
    const Step s(top, count);
    q.lo = lo;
    q.code.resize(std::size_t(hi - lo + 1));
    q.level.resize(q.code.size());
    for (int v = lo; v <= hi; ++v) {
        const int held = std::clamp(v, 0, top);
        const std::int32_t level = s.level(held);
        q.code[std::size_t(v - lo)] = level;
        q.level[std::size_t(v - lo)] = spacing != 0 && (v < 0 || v > top) ? phantom_level(v, top, spacing, offset) : level;
    }
}

// The edge kernel's pairs over the values f it may meet: f - level(held f) and the code of
// held f, reaching past the held range as far as the error of every sample c, that
// excess plus c - M(c), stays within the error table.
void make_edge_pairs(const FloydOpState& st, Quantiser& q, bool phantom) {
    const int lo = phantom ? st.phantom_lo : 0, hi = phantom ? st.phantom_hi : 255;
    int off_lo = 0, off_hi = 0, d_lo = 0, d_hi = 0;
    for (int c = 0; c < 256; ++c) {
        off_lo = std::min(off_lo, c - st.edge[std::size_t(c)]);
        off_hi = std::max(off_hi, c - st.edge[std::size_t(c)]);
    }
    for (int f = lo; f <= hi; ++f) {
        const int d = f - q.level[std::size_t(f - q.lo)];
        d_lo = std::min(d_lo, d);
        d_hi = std::max(d_hi, d);
    }
    const int room = std::min(st.r - 1 - off_hi - d_hi, d_lo + off_lo + st.r);
    // The rows hold each share sent right doubled, in 16 bits.
    int widest = 0;
    for (const std::int32_t v : st.right_shares) widest = std::max(widest, std::abs(v));
    q.edge_bounded = room >= 0 && widest <= 16383;
    const int wide = q.edge_bounded ? std::min(room, 256) : 1024;
    q.edge_lo = lo - wide;
    const int size = hi - lo + 1 + 2 * wide;
    q.edge_pairs.resize(2 * std::size_t(size));
    for (int i = 0; i < size; ++i) {
        const int f = q.edge_lo + i, held_f = std::clamp(f, lo, hi);
        q.edge_pairs[2 * std::size_t(i)] = f - q.level[std::size_t(held_f - q.lo)];
        q.edge_pairs[2 * std::size_t(i) + 1] = q.code[std::size_t(held_f - q.lo)] & 0xff;
    }
    q.edge_right.clear();
    q.edge_row.clear();
    if (!q.edge_bounded) return;
    // Samples of one c - M(c) share a row (pairs of them at K 1.5), which keeps the rows
    // the loop meets fewer and nearer.
    std::vector<int> offs;
    q.edge_row.resize(256);
    for (int c = 0; c < 256; ++c) {
        const int off = c - st.edge[std::size_t(c)];
        const std::size_t at = std::size_t(std::find(offs.begin(), offs.end(), off) - offs.begin());
        if (at == offs.size()) offs.push_back(off);
        q.edge_row[std::size_t(c)] = std::int32_t(2 * at * std::size_t(size));
    }
    q.edge_right.resize(offs.size() * std::size_t(size));
    for (std::size_t k = 0; k < offs.size(); ++k)
        for (int i = 0; i < size; ++i)
            q.edge_right[k * std::size_t(size) + std::size_t(i)] = static_cast<std::int16_t>(
                2 * st.right_shares[std::size_t(st.r + offs[k] + q.edge_pairs[2 * std::size_t(i)])]);
}

int build8(FloydOpState& st, bool phantom) {
    start_build(st);
    st.r = rnd(std::fabs(st.k - 1.0) * 256.0) + 128;
    make_shares(st);
    st.right_shares.resize(std::size_t(2 * st.r));
    for (std::size_t i = 0; i < st.right_shares.size(); ++i) st.right_shares[i] = st.shares[6 * i + 5];
    if (phantom || !near_one(st.k)) {
        make_edge(st, 512);
        st.work_line.assign(std::size_t(st.width) + 2, 0);
    }
    const int margin = phantom ? phantom_margin8 : 0;
    st.phantom_lo = -128 - margin;
    st.phantom_hi = 383 + margin;
    for (unsigned s = 0; s < st.seps; ++s) {
        Quantiser& q = st.quant[s];
        make_quantiser(q, st.levels[s], 255, st.phantom_lo, st.phantom_hi, phantom ? phantom_spacing8 : 0,
                       phantom_offset8);
        if (!st.edge.empty()) make_edge_pairs(st, q, phantom);
        if (phantom) continue;
        // The plain kernel finds the shares of v's error and its code in one entry of v, so
        // that a pixel costs one lookup on the path from one pixel to the next.
        q.plain.resize(q.code.size() * 8);
        for (std::size_t i = 0; i < q.code.size(); ++i) {
            const int v = q.lo + int(i);
            const int e = std::clamp(v - q.level[i], -st.r, st.r - 1);
            std::copy_n(st.shares.data() + std::size_t(e + st.r) * 6, 6, q.plain.data() + 8 * i);
            q.plain[8 * i + 6] = q.code[i];
            q.plain[8 * i + 7] = 0;
        }
        q.right.resize(q.code.size());
        for (std::size_t i = 0; i < q.code.size(); ++i) q.right[i] = 4 * q.plain[8 * i + 5];
    }
    st.built = true;
    return 1;
}

int build16(FloydOpState& st, bool phantom) {
    start_build(st);
    st.r = 0;
    if (phantom)
        make_edge(st, 131072);
    else if (!near_one(st.k) || st.phantom)
        make_edge(st, 65536);
    const int margin = phantom ? phantom_margin16 : 0;
    st.phantom_lo = -32768 - margin;
    st.phantom_hi = 98303 + margin;
    st.work_line.assign(std::size_t(st.width) + 2, 0);
    for (unsigned s = 0; s < st.seps; ++s) {
        Quantiser& q = st.quant[s];
        make_quantiser(q, st.levels[s], 65535, st.phantom_lo, st.phantom_hi, phantom ? phantom_spacing16 : 0,
                       phantom_offset16);
        // Per span of 64 values its one code and the bias b of the right share, which is
        // then (7 (v + 1) + b) >> 4: the span's n = 7 (v - o) + 8 has one sign, so b takes the
        // rounding toward zero in. A code or a sign that changes inside a span gives -1.
        // The spans start one below a multiple of 64, so that the sign change at level 0
        // (between v = -2 and -1) falls on a span's edge and black keeps its spans.
        const int size = int(q.code.size());
        const int spans = size / 64 + 1;
        // The codes first, then the biases: two lookups of one index, neither address
        // formed from the other.
        q.span.assign(2 * std::size_t(spans), -1);
        for (int k = 0; k < spans; ++k) {
            const int first = std::max(64 * k - 1, 0), last = std::min(64 * k + 62, size - 1);
            const std::int32_t o = q.code[std::size_t(first)];
            const bool negative = 7 * (q.lo + first - o) + 8 < 0;
            bool one = true;
            for (int i = first; i <= last && one; ++i)
                one = q.code[std::size_t(i)] == o && (7 * (q.lo + i - o) + 8 < 0) == negative;
            if (!one) continue;
            q.span[std::size_t(k)] = o;
            q.span[std::size_t(spans + k)] = 1 - 7 * o + (negative ? 15 : 0);
        }
    }
    st.built = true;
    return 1;
}

// Sends the shares sh (w5, w4, w3, w2, w1, w0) of one error from pixel x: below to the row,
// right into the carry, which also takes what the previous line left for x + 1.
template <int Kind>
inline void distribute(std::int32_t* row, std::ptrdiff_t x, const std::int32_t* sh, std::int32_t& carry) {
    if constexpr (Kind == kind_fs) {
        row[x - 1] += sh[2];
        row[x] += sh[3];
        const std::int32_t t = row[x + 1];
        row[x + 1] = sh[4];
        carry = sh[5] + t;
    } else if constexpr (Kind == kind_deworm) {
        row[x - 3] += sh[0];
        row[x - 2] += sh[1];
        row[x - 1] += sh[2];
        const std::int32_t t = row[x + 1];
        row[x] = sh[3];
        carry = sh[5] + t;
    } else {
        row[x - 3] += sh[0];
        row[x - 2] += sh[1];
        row[x - 1] += sh[2];
        row[x] += sh[3];
        const std::int32_t t = row[x + 1];
        row[x + 1] = sh[4];
        carry = sh[5] + t;
    }
}

// rnd(e k / 16) in integers: (e k + 8) / 16 truncated toward zero is exact.
inline std::int32_t sixteenth(std::int32_t e, int k) {
    const std::int32_t n = e * k + 8;
    return (n + ((n >> 31) & 15)) >> 4;
}

// The 16-bit kernels compute each share on the spot, the right neighbour's too: in
// integers when every weight is a multiple of 1/16 (the default and deworm weights), else
// in floating point.
template <int Kind>
inline void computed_shares(const FloydOpState& st, std::int32_t e, std::int32_t* sh) {
    if (st.sixteenths) {
        const int* k = st.w16;
        if constexpr (Kind != kind_fs) {
            sh[0] = sixteenth(e, k[5]);
            sh[1] = sixteenth(e, k[4]);
        }
        sh[2] = sixteenth(e, k[3]);
        sh[3] = sixteenth(e, k[2]);
        if constexpr (Kind != kind_deworm) sh[4] = sixteenth(e, k[1]);
        sh[5] = sixteenth(e, k[0]);
        return;
    }
    const double* w = st.w;
    const double d = double(e);
    if constexpr (Kind != kind_fs) {
        sh[0] = rnd(d * w[5]);
        sh[1] = rnd(d * w[4]);
    }
    sh[2] = rnd(d * w[3]);
    sh[3] = rnd(d * w[2]);
    if constexpr (Kind != kind_deworm) sh[4] = rnd(d * w[1]);
    sh[5] = rnd(d * w[0]);
}

// The error row of separation s, pointing at pixel 0; the entries outside the image only
// collect error and are emptied at every line, so they never grow without bound.
std::int32_t* row_of(FloydOpState& st, unsigned s) {
    std::int32_t* row = st.rows[s].data() + 4;
    row[-4] = row[-3] = row[-2] = row[-1] = 0;
    row[st.width] = 0;
    return row;
}

// The error row of the Floyd-Steinberg kind with the two entries still gathering error
// (x - 1 and x) held in registers: one load and one store of the row a pixel. Entry 0 must
// have been emptied.
struct FsRow {
    std::int32_t* row;
    std::int32_t left, here;
    explicit FsRow(std::int32_t* r) : row(r), left(r[-1]), here(0) {}
    // Sends w3, w2, w1 of pixel x below; the carry for x + 1 (w0 and the error the previous
    // line left there).
    std::int32_t send(std::ptrdiff_t x, std::int32_t s3, std::int32_t s2, std::int32_t s1, std::int32_t s0) {
        row[x - 1] = left + s3;
        left = here + s2;
        const std::int32_t t = row[x + 1];
        here = s1;
        return s0 + t;
    }
    void finish(std::ptrdiff_t width) {
        row[width - 1] = left;
        row[width] = here;
    }
};

// A value held to lo .. hi; the test is one compare that is never taken for sane input,
// so it stays off the path from one pixel to the next.
inline int held(int v, int lo, int hi) {
    if (__builtin_expect(unsigned(v - lo) > unsigned(hi - lo), 0)) v = v < lo ? lo : hi;
    return v;
}

// The 8-bit plain kernel: a pixel's shares and code in one entry of v. In the
// Floyd-Steinberg form the carry's share also has a table of its own, and the next pixel's
// sample and the error the previous line left it are added before the carry is known: the
// path from one pixel to the next is one lookup and one addition.
template <int Kind, bool Unit>
void plain8(FloydOpState& st, unsigned s, const unsigned char* in, unsigned char* out, std::size_t stride) {
    const Quantiser& q = st.quant[s];
    const std::int32_t* __restrict table = q.plain.data() - 8 * std::ptrdiff_t(q.lo);
    std::int32_t* row = row_of(st, s);
    std::int32_t carry = row[0];
    row[0] = 0;
    const std::ptrdiff_t width = st.width;
    const std::size_t step = Unit ? 1 : stride;
    if constexpr (Kind == kind_fs) {
        // u is 4 v, the byte offset of v's share sent right, which holds 4 x that share: the
        // path from one pixel to the next is one unscaled load and one addition. The base
        // is shifted by lo out of the optimiser's sight, so no index arithmetic joins it.
        const char* __restrict right = reinterpret_cast<const char*>(opaque(q.right.data() - q.lo));
        const char* __restrict entries = reinterpret_cast<const char*>(table);
        std::int32_t left = row[-1], here = 0;
        std::ptrdiff_t u = 4 * std::ptrdiff_t(in[0] + carry);
        for (std::ptrdiff_t x = 0; x < width; ++x) {
            if (__builtin_expect(std::size_t(u + 4 * 128) > std::size_t(4 * 511), 0)) u = u < 0 ? 4 * -128 : 4 * 383;
            const auto* sh = reinterpret_cast<const std::int32_t*>(entries + 8 * u);
            out[std::size_t(x) * step] = static_cast<unsigned char>(sh[6]);
            row[x - 1] = left + sh[2];
            left = here + sh[3];
            here = sh[4];
            const std::ptrdiff_t next = x + 1 < width ? in[std::size_t(x + 1) * step] : 0;
            // Scaled apart, so that the step after the load is a plain addition.
            u = opaque(4 * (next + row[x + 1])) + *reinterpret_cast<const std::int32_t*>(right + u);
        }
        row[width - 1] = left;
        row[width] = here;
    } else {
        for (std::ptrdiff_t x = 0; x < width; ++x) {
            const std::size_t at = std::size_t(x) * step;
            const std::int32_t* sh = table + 8 * std::ptrdiff_t(held(in[at] + carry, -128, 383));
            out[at] = static_cast<unsigned char>(sh[6]);
            distribute<Kind>(row, x, sh, carry);
        }
    }
}

// The default weights' shares below of a line's errors (errs[-1] and errs[width] 0) into
// its row, entries -1 .. width.
__attribute__((always_inline)) inline void shares_below_body(const std::int32_t* __restrict errs,
                                                             std::int32_t* __restrict row, std::ptrdiff_t width) {
    row[-1] = sixteenth(errs[0], 3);
    for (std::ptrdiff_t j = 0; j < width; ++j)
        row[j] = sixteenth(errs[j - 1], 1) + sixteenth(errs[j], 5) + sixteenth(errs[j + 1], 3);
    row[width] = sixteenth(errs[width - 1], 1);
}

void shares_below_base(const std::int32_t* errs, std::int32_t* row, std::ptrdiff_t width) {
    shares_below_body(errs, row, width);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void shares_below_avx2(const std::int32_t* errs, std::int32_t* row,
                                                       std::ptrdiff_t width) {
    shares_below_body(errs, row, width);
}
#endif

void shares_below(const std::int32_t* errs, std::int32_t* row, std::ptrdiff_t width) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    if (avx2) return shares_below_avx2(errs, row, width);
#endif
    shares_below_base(errs, row, width);
}

// The 16-bit plain kernel. Levels change at most count - 1 times over the range, so the
// code of v comes from a table of spans of 64 values (L1-sized) over the tables' whole
// range, the full table only for the spans a level changes in.
template <int Kind, bool Fixed>
void plain16(FloydOpState& st, unsigned s, const unsigned char* in, unsigned char* out, std::size_t stride) {
    const Quantiser& q = st.quant[s];
    const std::int32_t* code = q.code.data() - q.lo;
    std::int32_t* row = row_of(st, s);
    std::int32_t carry = row[0];
    row[0] = 0;
    const int lo = st.phantom_lo, hi = st.phantom_hi;
    // Span k covers lo - 1 + 64 k .. lo + 62 + 64 k: it is found from w = v + 1, its code at
    // w >> 6, its right bias as far on among the biases.
    const std::int32_t* span = q.span.data() - std::ptrdiff_t(lo >> 6);
    if constexpr (Fixed) {
        // The default weights 7, 1, 5, 3 sixteenths, the next sample and the error the
        // previous line left it added before the carry is known; the loop carries w = v + 1,
        // pointer-wide, and keeps only the share sent right: the shares below are summed from
        // the line's errors afterwards, in a pass that vectorises.
        const std::ptrdiff_t width = st.width;
        std::int32_t* __restrict errs = st.work_line.data() + 1;
        const std::int32_t* __restrict codes = opaque(span);
        const std::int32_t* __restrict biases = opaque(span + q.span.size() / 2);
        const std::ptrdiff_t w_lo = lo + 1, w_hi = hi + 1;
        std::ptrdiff_t w = sample_at(in, 0, 16) + carry + 1;
        for (std::ptrdiff_t x = 0; x < width; ++x) {
            if (__builtin_expect(std::size_t(w - w_lo) > std::size_t(w_hi - w_lo), 0)) w = w < w_lo ? w_lo : w_hi;
            const std::ptrdiff_t k = w >> 6;
            std::ptrdiff_t o = codes[k], right;
            // Seven times w apart, so that the bias is added by a plain addition.
            if (__builtin_expect(o >= 0, 1)) {
                right = (opaque(7 * w) + biases[k]) >> 4;
            } else {
                o = code[w - 1];
                right = sixteenth(std::int32_t(w - 1 - o), 7);
            }
            errs[x] = std::int32_t(w - 1 - o);
            put_sample(out, std::size_t(x) * stride, 16, std::int32_t(o));
            const std::ptrdiff_t next = x + 1 < width ? sample_at(in, std::size_t(x + 1) * stride, 16) : 0;
            w = opaque(next + 1 + row[x + 1]) + right;
        }
        // Every entry the loop read is taken: the row now gathers this line's shares.
        errs[-1] = errs[width] = 0;
        shares_below(errs, row, width);
        return;
    }
    FsRow fs(row);
    std::int32_t sh[6] = {};
    for (std::ptrdiff_t x = 0; x < st.width; ++x) {
        const std::size_t at = std::size_t(x) * stride;
        const int v = held(sample_at(in, at, 16) + carry, lo, hi);
        std::int32_t o = span[std::ptrdiff_t((v + 1) >> 6)];
        if (o < 0) o = code[v];
        put_sample(out, at, 16, o);
        const std::int32_t e = v - o;
        if constexpr (Kind == kind_fs) {
            computed_shares<Kind>(st, e, sh);
            carry = fs.send(x, sh[2], sh[3], sh[4], sh[5]);
        } else {
            computed_shares<Kind>(st, e, sh);
            distribute<Kind>(row, x, sh, carry);
        }
    }
    if constexpr (Kind == kind_fs) fs.finish(st.width);
}

template <unsigned Depth, int Kind>
void plain_sep(FloydOpState& st, unsigned s, const unsigned char* in, unsigned char* out, std::size_t stride) {
    if constexpr (Depth == 8) {
        if (stride == 1)
            plain8<Kind, true>(st, s, in, out, 1);
        else
            plain8<Kind, false>(st, s, in, out, stride);
    } else {
        if (Kind == kind_fs && st.default_weights)
            plain16<kind_fs, true>(st, s, in, out, stride);
        else
            plain16<Kind, false>(st, s, in, out, stride);
    }
}

// The 8-bit edge kernel of the Floyd-Steinberg kind past an image's first line: only the
// last pixel starts from the plain value, so the others add the next sample, its edge
// value and the error the previous line left it before the carry (from a table of its own)
// is known. With f that sum and c the sample, the error is c - M(c) plus f - level(held f),
// which one pair of f gives with its code. Bounded, the share sent right is read from the
// row of c - M(c) over f, so the path from one pixel to the next is that one lookup; the pair
// and the shares below follow off it. With the default weights the loop keeps only each
// pixel's error, and the shares below are summed from them afterwards in a pass that
// vectorises. Kept out of its caller, so that the loop has the registers to itself.
template <bool Bounded, bool Fixed>
__attribute__((noinline)) void edge8_fs(FloydOpState& st, unsigned s, const unsigned char* in, unsigned char* out,
                                        std::size_t stride) {
    const Quantiser& q = st.quant[s];
    const std::int32_t* code = q.code.data() - q.lo;
    const std::int32_t* level = q.level.data() - q.lo;
    const std::ptrdiff_t pairs_lo = q.edge_lo, pairs_span = std::ptrdiff_t(q.edge_pairs.size() / 2) - 1;
    const std::int32_t* __restrict m = st.edge.data();
    const int lo = st.phantom ? st.phantom_lo : 0, hi = st.phantom ? st.phantom_hi : 255;
    const int r = st.r;
    const std::int32_t* __restrict shares = st.shares.data() + 6 * std::ptrdiff_t(r);
    const std::int32_t* __restrict right = st.right_shares.data() + r;
    std::int32_t* row = row_of(st, s);
    row[0] = 0;  // the error the previous line sent to pixel 0 is dropped
    std::int32_t* __restrict errs = Fixed ? st.work_line.data() + 1 : nullptr;
    std::int32_t left = row[-1], here = 0;
    const std::ptrdiff_t last = st.width - 1;
    int c = in[0];
    // f is base plus the carried share; u is that share in bytes of the rows of shares sent
    // right (2 a share), so the step from one pixel to the next is one unscaled load. The
    // pairs and those rows are shifted by base.
    const char* __restrict pairs =
        reinterpret_cast<const char*>(opaque(q.edge_pairs.data() - 2 * std::ptrdiff_t(pairs_lo)));
    std::ptrdiff_t base = c, u = 0;   // pixel 0 starts from the plain value: M(c) plus c - M(c)
    std::ptrdiff_t off = c - m[c];    // the sample plus carried error, less f
    // Bounded: the row of c - M(c) of shares sent right, doubled, shifted by base.
    const char* __restrict rights =
        Bounded ? reinterpret_cast<const char*>(opaque(q.edge_right.data() - pairs_lo)) : nullptr;
    const std::int32_t* __restrict rows_at = Bounded ? q.edge_row.data() : nullptr;
    const char* rt = nullptr;
    if constexpr (Bounded) rt = rights + rows_at[c] + 2 * base;
    for (std::ptrdiff_t x = 0; x < last; ++x) {
        std::ptrdiff_t err;
        const std::ptrdiff_t f = base + (opaque(u) >> 1);
        if (__builtin_expect(std::size_t(f - pairs_lo) <= std::size_t(pairs_span), 1)) {
            const auto* p = reinterpret_cast<const std::int32_t*>(opaque(pairs + 8 * base) + 4 * u);
            out[std::size_t(x) * stride] = static_cast<unsigned char>(p[1]);
            const std::ptrdiff_t d = p[0];
            if constexpr (Bounded) {
                err = off + d;
                u = *reinterpret_cast<const std::int16_t*>(opaque(rt) + u);
            } else {
                err = held(int(d + off), -r, r - 1);
                u = 2 * right[err];
            }
        } else {
            const int fh = held(int(f), lo, hi);
            out[std::size_t(x) * stride] = static_cast<unsigned char>(code[fh] & 0xff);
            err = held(int(f + off) - level[fh], -r, r - 1);
            u = 2 * right[err];
        }
        if constexpr (Fixed) {
            errs[x] = std::int32_t(err);
        } else {
            const std::int32_t* sh = shares + 6 * err;
            row[x - 1] = left + sh[2];
            left = here + sh[3];
            here = sh[4];
        }
        const int next = in[std::size_t(x + 1) * stride];
        base = std::ptrdiff_t(m[next]) + row[x + 1];
        off = next - m[next];
        if constexpr (Bounded) rt = rights + rows_at[next] + 2 * base;
    }
    c = in[std::size_t(last) * stride];
    const int fl = held(c, lo, hi);  // M(c) plus the reset error c - M(c)
    out[std::size_t(last) * stride] = static_cast<unsigned char>(code[fl] & 0xff);
    const std::int32_t err = held(c + c - m[c] - level[fl], -r, r - 1);
    if constexpr (Fixed) {
        // Every entry the loop read is taken: the row now gathers this line's shares.
        errs[last] = err;
        errs[-1] = errs[last + 1] = 0;
        shares_below(errs, row, st.width);
        return;
    }
    const std::int32_t* sh = shares + 6 * std::ptrdiff_t(err);
    row[last - 1] = left + sh[2];
    row[last] = here + sh[3];
    row[last + 1] = sh[4];
}

template <unsigned Depth, int Kind>
void edge_sep(FloydOpState& st, unsigned s, const unsigned char* in, unsigned char* out, std::size_t stride) {
    if constexpr (Depth == 8 && Kind == kind_fs) {
        if (st.lines_produced != 0) {
            const bool bounded = st.quant[s].edge_bounded;
            if (st.default_weights)
                return bounded ? edge8_fs<true, true>(st, s, in, out, stride)
                               : edge8_fs<false, true>(st, s, in, out, stride);
            return bounded ? edge8_fs<true, false>(st, s, in, out, stride)
                           : edge8_fs<false, false>(st, s, in, out, stride);
        }
    }
    const Quantiser& q = st.quant[s];
    const std::int32_t* code = q.code.data() - q.lo;
    const std::int32_t* level = q.level.data() - q.lo;
    const std::int32_t* m = st.edge.data();
    const bool phantom = st.phantom;
    constexpr int top = Depth == 8 ? 255 : 65535;
    const int lo = phantom ? st.phantom_lo : 0, hi = phantom ? st.phantom_hi : top;
    std::int32_t* row = row_of(st, s);
    std::int32_t computed[6] = {};
    const std::int32_t mask = Depth == 8 ? 0xff : 0xffff;
    if constexpr (Depth == 8) {
        // The error the previous line sent to pixel 0 is dropped: the line starts from the
        // plain value.
        row[0] = 0;
        const int c0 = sample_at(in, 0, Depth);
        std::int32_t e = c0 - m[c0];
        const int r = st.r;
        const bool first_line = st.lines_produced == 0;
        const std::ptrdiff_t tail = Kind == kind_fs ? 1 : 3;
        const std::int32_t* shares = st.shares.data() + 6 * std::ptrdiff_t(r);
        FsRow fs(row);
        for (std::ptrdiff_t x = 0; x < st.width; ++x) {
            const std::size_t at = std::size_t(x) * stride;
            const int c = in[at];
            if (first_line || st.width - x <= tail) e = c - m[c];
            const int f = held(m[c] + e, lo, hi);
            out[at] = static_cast<unsigned char>(code[f] & mask);
            const std::int32_t* sh = shares + 6 * std::ptrdiff_t(held(c + e - level[f], -r, r - 1));
            if constexpr (Kind == kind_fs)
                e = fs.send(x, sh[2], sh[3], sh[4], sh[5]);
            else
                distribute<Kind>(row, x, sh, e);
        }
        if constexpr (Kind == kind_fs) fs.finish(st.width);
    } else {
        std::int32_t carry = row[0];
        row[0] = 0;
        const int s_lo = st.phantom_lo, s_hi = st.phantom_hi;
        FsRow fs(row);
        for (std::ptrdiff_t x = 0; x < st.width; ++x) {
            const std::size_t at = std::size_t(x) * stride;
            const int c = sample_at(in, at, Depth);
            const int f = held(m[c] + carry, lo, hi);
            put_sample(out, at, Depth, code[f] & mask);
            const std::int32_t e = held(c + carry, s_lo, s_hi) - level[f];
            computed_shares<Kind>(st, e, computed);
            if constexpr (Kind == kind_fs)
                carry = fs.send(x, computed[2], computed[3], computed[4], computed[5]);
            else
                distribute<Kind>(row, x, computed, carry);
        }
        if constexpr (Kind == kind_fs) fs.finish(st.width);
    }
}

using SepKernel = void (*)(FloydOpState&, unsigned, const unsigned char*, unsigned char*, std::size_t);

template <template <unsigned, int> class Pick, unsigned Depth>
SepKernel by_kind(int kind) {
    switch (kind) {
        case kind_deworm: return Pick<Depth, kind_deworm>::fn;
        case kind_given: return Pick<Depth, kind_given>::fn;
        default: return Pick<Depth, kind_fs>::fn;
    }
}
template <unsigned Depth, int Kind>
struct PlainPick {
    static constexpr SepKernel fn = plain_sep<Depth, Kind>;
};
template <unsigned Depth, int Kind>
struct EdgePick {
    static constexpr SepKernel fn = edge_sep<Depth, Kind>;
};

int run_line(FloydOpState* st, unsigned char* in, unsigned char* out, SepKernel kernel, bool want_phantom) {
    if (st == nullptr || in == nullptr || out == nullptr) return 0;
    if (!st->built || st->quant.size() != st->seps || (want_phantom && !st->phantom)) return 0;
    for (unsigned s = 0; s < st->seps; ++s) {
        const SepView v = sep_view(*st, s);
        kernel(*st, s, in + v.in_offset, out + v.out_offset, v.stride);
    }
    copy_rest(*st, in, out);
    ++st->rows_loaded;
    ++st->lines_produced;
    return 1;
}

int run_edge(FloydOpState* st, unsigned char* in, unsigned char* out, unsigned depth, bool phantom) {
    if (st == nullptr || st->edge.empty() || st->depth != depth || st->phantom != phantom) return 0;
    return run_line(st, in, out, depth == 8 ? by_kind<EdgePick, 8>(st->kind) : by_kind<EdgePick, 16>(st->kind), false);
}

template <class Body>
int guarded_build(FloydOpState* st, Body&& body) noexcept {
    if (st == nullptr) return 0;
    try {
        return body(*st);
    } catch (const std::bad_alloc&) {
        release_tables(*st);
        return 0;
    }
}

}  // namespace

SepView sep_view(const FloydOpState& st, unsigned s) {
    const std::size_t bytes = st.depth / 8;
    if (st.pixel) return {s * bytes, s * bytes, st.spp};
    std::size_t in = 0, out = 0;
    for (unsigned p = 0; p < s; ++p) {
        in += st.in_plane_bytes[p];
        out += st.out_plane_bytes[p];
    }
    return {in, out, 1};
}

void copy_rest(const FloydOpState& st, const unsigned char* in, unsigned char* out) {
    if (in == out) return;  // in place: the other parts are where they belong
    const std::size_t bytes = st.depth / 8;
    if (st.pixel) {
        const unsigned out_first = st.out_spp - (st.spp - st.seps);
        if (st.spp == st.seps) return;
        for (int x = 0; x < st.width; ++x)
            std::memcpy(out + (std::size_t(x) * st.out_spp + out_first) * bytes,
                        in + (std::size_t(x) * st.spp + st.seps) * bytes, (st.spp - st.seps) * bytes);
        return;
    }
    // The encoded mode has one image plane where the input has one per separation.
    const unsigned out_image = st.out_planes - (st.in_planes - st.seps);
    std::size_t at_in = 0, at_out = 0;
    for (unsigned p = 0; p < st.seps; ++p) at_in += st.in_plane_bytes[p];
    for (unsigned q = 0; q < out_image; ++q) at_out += st.out_plane_bytes[q];
    for (unsigned p = st.seps; p < st.in_planes; ++p) {
        const unsigned q = out_image + p - st.seps;
        std::memcpy(out + at_out, in + at_in, std::min(st.in_plane_bytes[p], st.out_plane_bytes[q]));
        at_in += st.in_plane_bytes[p];
        at_out += st.out_plane_bytes[q];
    }
}

void make_rows(FloydOpState& st) {
    st.rows.assign(st.seps, std::vector<std::int32_t>(std::size_t(st.width) + 5, 0));
}

void clear_rows(FloydOpState& st) {
    for (auto& r : st.rows) std::fill(r.begin(), r.end(), 0);
    for (SymRows& r : st.sym) {
        std::fill(r.fold.begin(), r.fold.end(), 0);
        std::fill(r.fnew.begin(), r.fnew.end(), 0);
        std::fill(r.err.begin(), r.err.end(), 0);
    }
}

void release_tables(FloydOpState& st) {
    st.built = false;
    st.quant.clear();
    st.shares.clear();
    st.right_shares.clear();
    st.edge.clear();
    st.rows.clear();
    st.sym.clear();
    st.symt = SymTables{};
    st.work_line.clear();
}

}  // namespace imgforge::tone::floyd

using namespace imgforge::tone::floyd;

extern "C" {

IMGFORGE_API int __NFloydMake8BitTables(FloydOpState* st) {
    return guarded_build(st, [](FloydOpState& s) { return build8(s, false); });
}
IMGFORGE_API int __NFloydMake8BitPhantomTables(FloydOpState* st) {
    return guarded_build(st, [](FloydOpState& s) { return build8(s, true); });
}
IMGFORGE_API int __NFloydMake16BitTables(FloydOpState* st) {
    return guarded_build(st, [](FloydOpState& s) { return build16(s, false); });
}
IMGFORGE_API int __NFloydMake16BitPhantomTables(FloydOpState* st) {
    return guarded_build(st, [](FloydOpState& s) { return build16(s, true); });
}

IMGFORGE_API int __NFloyd8BitNormalProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    if (st == nullptr || st->depth != 8 || st->shares.empty() || st->phantom_lo != -128) return 0;
    return run_line(st, in, out, by_kind<PlainPick, 8>(st->kind), false);
}
IMGFORGE_API int __NFloyd8BitEdgeProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    return run_edge(st, in, out, 8, false);
}
IMGFORGE_API int __NFloyd8BitEdgePhantomProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    return run_edge(st, in, out, 8, true);
}
IMGFORGE_API int __NFloyd16BitNormalProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    if (st == nullptr || st->depth != 16 || st->phantom_lo != -32768) return 0;
    return run_line(st, in, out, by_kind<PlainPick, 16>(st->kind), false);
}
IMGFORGE_API int __NFloyd16BitEdgeProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    return run_edge(st, in, out, 16, false);
}
IMGFORGE_API int __NFloyd16BitEdgePhantomProcess(FloydOpState* st, unsigned char* in, unsigned char* out) {
    return run_edge(st, in, out, 16, true);
}

IMGFORGE_API int __NFloydBitEnd(FloydOpState* st) {
    if (st == nullptr) return 0;
    release_tables(*st);
    return 1;
}
IMGFORGE_API int __NFloyd16BitEnd(FloydOpState* st) { return __NFloydBitEnd(st); }

}  // extern "C"
