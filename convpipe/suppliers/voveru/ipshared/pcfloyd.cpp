// Floyd-Steinberg row kernels over packed 3 x 10-bit words, their fixed tables, the error
// row sizes and the loads of the working tables and the first row; and the kernel of several
// 8-bit rows to 1 bit in one call (pcfloyd.h), which runs the rows as a wavefront: three
// rows as scalar lanes, or on AVX2 with the built tables sixteen as the lanes of a register.
//
// The working tables are per thread: a load replaces those of its own thread only, so two
// diffusions with different tables (two callers, or graph threads) cannot overwrite each
// other's tables mid-page, and the kernels need no lock. The tables a driver builds stay
// its own and are only read.
//
// One kernel loop serves every single-row form: the packed arithmetic is the same, only the
// source of the next-row values (bytes through one map, or nibbles through two) and the
// output width (1 or 2 bits a pixel) differ. The kernel of several rows shares its pixel step.
#include "ipfloyd.h"
#include "pcfloyd.h"

#include "i_rowbytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_FLOYD_AVX2 1
#endif

namespace {

constexpr int table_size = 1024;
constexpr std::uint32_t guard_bits = 1u << 21 | 1u << 10;

// The sums v in [lo, lo + span] whose right and below entries are all the same: a page's
// white paper with no error left keeps v in this run, so its pixels need no table look-up
// and the chain from one pixel's sum to the next does not wait on a load. Empty: lo past
// every sum.
struct SameEntries {
    std::uint32_t lo = table_size, span = 0;
    std::uint32_t right = 0, below = 0;
};

struct WorkingTables {
    std::uint32_t right[table_size];    // 8- and 4-bit kernels
    std::uint32_t below[table_size];
    std::uint32_t right16[table_size];  // 2-bit-output kernel
    std::uint32_t below16[table_size];
    std::uint8_t clamp[table_size];     // all kernels
    SameEntries white, white16;
    // Whether right and below (the 8-bit kernels') and clamp are the built tables, whose
    // shares the vector kernel of several rows computes instead of looking them up.
    bool built_shares = false, built_clamp = false;
};

thread_local WorkingTables working{};

// The calling thread's tables, fetched once per call: in position-independent code each
// reach of a thread_local is a library call, which the compiler would otherwise make
// afresh at every pixel, in the chain from one pixel's sum to the next.
[[gnu::noinline]] WorkingTables& thread_tables() { return working; }

// Division rounded toward zero, in 10-bit two's-complement form.
std::uint32_t field(int e_times, int divisor) {
    return static_cast<std::uint32_t>(e_times / divisor) & 1023u;
}

unsigned char* error_row(void* buffer) {
    const auto p = reinterpret_cast<std::uintptr_t>(buffer);
    return static_cast<unsigned char*>(buffer) + ((4 - p % 4) % 4);
}

using convpipe::ip::load_word;
using convpipe::ip::row_byte;
using convpipe::ip::store_word;

std::intptr_t round_up(std::intptr_t v, std::intptr_t unit) { return (v + unit - 1) / unit * unit; }

// The next-row values of 8-bit rows through one map.
struct ByteRow {
    const void* row;
    const std::uint8_t* map;
    std::uint32_t operator()(std::intptr_t k) const { return map[row_byte(row, k)]; }
};

// The next-row values of 4-bit rows: pixel k is nibble start + k from the row's first
// byte, high nibbles through the first map and low ones through the second.
struct NibbleRow {
    const void* row;
    const std::uint8_t* first;
    const std::uint8_t* second;
    std::intptr_t start;
    std::uint32_t operator()(std::intptr_t k) const {
        const std::intptr_t n = start + k;  // -1 at the least
        const std::intptr_t byte = n >= 0 ? n / 2 : -1;
        const std::uint8_t b = row_byte(row, byte);
        return (n & 1) != 0 ? second[b] : first[b];
    }
};

// The sums a row starts with: the row's pixels 0-2 from E, the row below's -1 to 1.
template <class Next>
void start_sums(const unsigned char* e, const Next& next, std::uint32_t& cur, std::uint32_t& nxt) {
    cur = std::uint32_t{e[1]} << 22 | std::uint32_t{e[2]} << 11 | e[3];
    nxt = next(-1) << 22 | next(0) << 11 | next(1);
}

// The sum of a pixel and the share to its right: the carry out is the 1-bit output, the top
// bits of the sum the 2-bit one.
struct Sum {
    std::uint32_t sum, carry;
};

// Pixel x on the shares of its sum; cur becomes pixel x + 1's sum, E[x] the row below's pixel
// x - 1, and next() (pixel x + 2 below) enters nxt.
template <class NextValue>
inline Sum fold_pixel(std::uint32_t& cur, std::uint32_t& nxt, std::uint32_t to_right,
                      std::uint32_t to_below, unsigned char* e, std::intptr_t x,
                      const std::uint8_t* clamp, const NextValue& next) {
    // The shares are added field by field: a carry out of a field stops in its guard bit,
    // which is cleared, so it never reaches the field above (a next-row value that took two
    // negative shares would otherwise come out one too high).
    nxt = (nxt + to_below) & ~guard_bits;
    Sum s;
    s.carry = __builtin_add_overflow(cur, to_right, &s.sum);
    cur = (s.sum << 11) + e[x + 4];
    e[x] = clamp[nxt >> 22];
    nxt = (nxt << 11) + next();
    return s;
}

// After a row's last pixel n - 1: the row below's values from pixel n - 1 on into E.
template <class Next>
void end_row(unsigned char* e, std::intptr_t n, std::uint32_t nxt, const Next& next,
             const std::uint8_t* clamp) {
    e[n] = clamp[nxt >> 22];
    nxt = (nxt << 11) + next(n + 2);
    e[n + 1] = clamp[nxt >> 22];
    e[n + 2] = clamp[(nxt >> 11) & 1023u];
    e[n + 3] = clamp[nxt & 1023u];
}

// One kernel call over n pixels of which the first `width` are output, Bits a pixel.
template <int Bits, class Next>
void diffuse(const Next& next, std::intptr_t n, std::intptr_t width, void* error_buffer,
             void* out_row, const std::uint32_t* right, const std::uint32_t* below,
             const std::uint8_t* clamp, const SameEntries same) {
    unsigned char* e = error_row(error_buffer);
    auto* out = static_cast<unsigned char*>(out_row);
    std::uint32_t cur, nxt;
    start_sums(e, next, cur, nxt);
    constexpr int per_word = 32 / Bits;
    for (std::intptr_t x0 = 0; x0 < n; x0 += per_word) {
        const std::intptr_t end = std::min(n, x0 + per_word);
        // The raw output of the word's pixels, the latest lowest: at 1 bit the carry out of
        // the sum (white), at 2 bits the sum's top bits.
        std::uint64_t word = 0;
        for (std::intptr_t x = x0; x < end; ++x) {
            const std::uint32_t v = cur >> 22;
            // A branch, not a select: taken as predicted it lets the next sum go ahead of
            // the look-up, which is what runs of white paper gain.
            std::uint32_t to_right, to_below;
            if (__builtin_expect(v - same.lo <= same.span, 1)) {
                to_right = same.right;
                to_below = same.below;
            } else {
                to_right = right[v];
                to_below = below[v];
                asm("" : "+r"(to_right), "+r"(to_below));
            }
            const Sum s = fold_pixel(cur, nxt, to_right, to_below, e, x, clamp,
                                     [&] { return next(x + 2); });
            word = Bits == 1 ? 2 * word + s.carry : word << 2 | s.sum >> 30;
        }
        const int filled = static_cast<int>(end - x0);
        const std::uint64_t all = (std::uint64_t{1} << (Bits * filled)) - 1;
        if (Bits == 1) word = ~word & all;
        // Pixels past the width output 0.
        if (width < end) word &= ~((std::uint64_t{1} << (Bits * (end - std::max(width, x0)))) - 1);
        store_word(out, static_cast<std::uint32_t>(word << (32 - Bits * filled)));
        out += 4;
    }
    end_row(e, n, nxt, next, clamp);
}

std::intptr_t byte_offset(const void* row) {
    return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(row) % 4);
}

// The kernel of several rows at once, 8 bits in, 1 bit out: the rows run as lanes of a
// wavefront, lane m (the pass that outputs row m of the group) a word of 32 pixels behind lane
// m - 1. A lane at pixel x reads E[x + 4], which the lane above wrote at its pixel x + 4, and
// writes E[x], which the lane below reads at its pixel x - 4: with a lag of 32 every value is
// read after the lane above wrote it and before the lane below overwrites it, so the lanes see
// exactly the values of row-by-row calls, while their chains from one pixel to the next
// overlap. Every pixel takes the table look-up: with the chains overlapping, the single-row
// kernel's branch for white paper measured slower here. Three lanes measured faster than two
// (chains left waiting) and four (registers spilled).
constexpr std::intptr_t lane_lag = 32;
constexpr int max_lanes = 3;

struct Lane {
    std::uint32_t cur, nxt;
};

// A group of lanes: lane m's row below is next + m stride, its output out + m out_stride.
struct Lanes {
    const WorkingTables* w;
    const std::uint8_t* map;
    unsigned char* e;
    const unsigned char* next;
    std::intptr_t stride;
    unsigned char* out;
    std::intptr_t out_stride;
    Lane lane[max_lanes];

    ByteRow below(int m) const { return ByteRow{next + m * stride, map}; }
};

// One pixel x of a lane, next() its pixel x + 2 below: the output (1 white).
template <class NextValue>
inline std::uint32_t lane_step(const WorkingTables& w, unsigned char* e, std::uint32_t& cur,
                               std::uint32_t& nxt, const NextValue& next, std::intptr_t x) {
    const std::uint32_t v = cur >> 22;
    return fold_pixel(cur, nxt, w.right[v], w.below[v], e, x, w.clamp, next).carry;
}

void lane_start(Lanes& g, int m) { start_sums(g.e, g.below(m), g.lane[m].cur, g.lane[m].nxt); }

// Lane m's last word, pixels x0 .. n - 1 (1 to 32 of them), and the end of its row.
void lane_finish(Lanes& g, int m, std::intptr_t x0, std::intptr_t n) {
    Lane& l = g.lane[m];
    const ByteRow below = g.below(m);
    std::uint32_t word = 0;
    for (std::intptr_t x = x0; x < n; ++x)
        word = 2 * word + lane_step(*g.w, g.e, l.cur, l.nxt, [&] { return below(x + 2); }, x);
    const int filled = static_cast<int>(n - x0);
    const std::uint64_t all = (std::uint64_t{1} << filled) - 1;
    store_word(g.out + m * g.out_stride + x0 / 8,
               static_cast<std::uint32_t>((~word & all) << (32 - filled)));
    end_row(g.e, n, l.nxt, below, g.w->clamp);
}

// One whole word of lanes first .. first + M - 1, lane m at pixels x0 - 32 (m - first) onwards.
// The rows below share their alignment (a stride of whole words), so one byte offset from
// each row's word-aligned start serves every lane.
template <int M>
void lanes_word(Lanes& g, int first, std::intptr_t x0) {
    const WorkingTables& w = *g.w;
    const std::uint8_t* map = g.map;
    std::uint32_t cur[M], nxt[M];
    for (int m = 0; m < M; ++m) {
        cur[m] = g.lane[first + m].cur;
        nxt[m] = g.lane[first + m].nxt;
    }
    const std::intptr_t a = byte_offset(g.next);
    const unsigned char* base = g.next + first * g.stride - a;
    const std::intptr_t step = g.stride - lane_lag;
    std::uint32_t word[M] = {};
    for (std::intptr_t j = 0; j < lane_lag; ++j) {
        const unsigned char* q = base + ((a + x0 + j + 2) ^ 3);
        unsigned char* e = g.e + x0 + j;
        for (int m = 0; m < M; ++m)
            word[m] = 2 * word[m] +
                      lane_step(w, e - lane_lag * m, cur[m], nxt[m],
                                [&] { return std::uint32_t{map[q[m * step]]}; }, 0);
    }
    for (int m = 0; m < M; ++m) {
        g.lane[first + m].cur = cur[m];
        g.lane[first + m].nxt = nxt[m];
        store_word(g.out + (first + m) * g.out_stride + (x0 - lane_lag * m) / 8, ~word[m]);
    }
}

void lanes_words(Lanes& g, int first, int count, std::intptr_t x0) {
    static_assert(max_lanes == 3, "one case for each count of lanes");
    switch (count) {
        case 1: lanes_word<1>(g, first, x0); break;
        case 2: lanes_word<2>(g, first, x0); break;
        case 3: lanes_word<3>(g, first, x0); break;
        default: break;
    }
}

// `count` (1 .. max_lanes) rows over n >= 1 pixels.
void diffuse_lanes(Lanes& g, int count, std::intptr_t n) {
    const std::intptr_t words = (n + lane_lag - 1) / lane_lag;
    for (std::intptr_t b = 0; b < words + count - 1; ++b) {
        // Lane m is at word b - m; it starts once the lane above has written its first values.
        if (b < count) lane_start(g, static_cast<int>(b));
        int lo = static_cast<int>(std::max<std::intptr_t>(0, b - words + 1));
        const int hi = static_cast<int>(std::min<std::intptr_t>(count - 1, b));
        if (b - lo == words - 1) {
            lane_finish(g, lo, lane_lag * (words - 1), n);
            ++lo;
        }
        if (lo <= hi) lanes_words(g, lo, hi - lo + 1, lane_lag * (b - lo));
    }
}

#ifdef IMGF_FLOYD_AVX2
// The vector kernel of several rows: 16 rows at once as the 16-bit lanes of an AVX2 register,
// lane m (row m of the group) 4 pixels behind lane m - 1, for the built tables only. Their
// entries are the packed form of plain arithmetic on sums that never leave -72 .. 327: the
// output is white for a sum of 128 or more; the error a is the sum clamped to 0 .. 255, less
// 255 when white; the shares are trunc(7a/16), trunc(3a/16), trunc(5a/16) and trunc(a/16)
// (toward zero: |a| times 7 · 4096 in the high half of a 16-bit product, its sign then put
// back); a row-below value is final, and clamped, once the pixel right of it has given its
// share. So the lanes compute the shares and the bytes stay those of the table look-ups.
//
// Lane m at step s is at pixel x = s - 4m. There it needs E(x + 1) of its row, which lane
// m - 1 made final at its pixel x + 2, two steps earlier; lane 0 reads it from the error row,
// which lane 15 writes 62 pixels behind: the group's rows run as row-by-row calls would. Steps
// at x = -2 and -1 take in a lane's first values with no shares, those at x = n .. n + 3 write
// the end of the error row as the single kernel does; outside 0 .. n - 1 a lane's shares are
// masked to 0 and its output bits to 0.
constexpr int group_rows = 16;
constexpr std::intptr_t group_lag = 4;
constexpr std::intptr_t last_lag = group_lag * (group_rows - 1);
// The lanes' positions are 16-bit.
constexpr std::int32_t group_max_width = 30000;
// Row-below bytes of the group as plain bytes through the map, pixel k at lin_front + k; the
// margins are zero and hold every read before pixel -1 (down to -61) and past n + 2.
constexpr std::intptr_t lin_front = 64;
constexpr std::intptr_t steps_block = 32;

struct Group {
    const unsigned char* next;  // row below of the group's row 0
    std::intptr_t stride;
    unsigned char* out;
    std::intptr_t out_stride;
    unsigned char* e;
    std::intptr_t n;
    std::intptr_t last_word_pixel;  // the last pixel of the rows' output words
    const std::uint8_t* map;
    bool identity;
    unsigned char* lin;
    std::intptr_t lin_stride;
    std::intptr_t steps;  // t = s + 2 in [0, steps), a multiple of steps_block
};

struct VectorLanes {
    __m256i v, p1, p2, acc, e1, e2;  // e1, e2: the lanes' row-below values one and two steps back
};

// Row-below bytes of rows 0 .. 15 into g.lin. A word's logical bytes are its bytes reversed.
__attribute__((target("avx2"))) void group_rows_in(const Group& g) {
    const __m128i reverse = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Byte stores may alias the group's fields: these are read once.
    const std::uint8_t* const map = g.map;
    const std::intptr_t end = g.n + 3;
    for (int m = 0; m < group_rows; ++m) {
        const unsigned char* row = g.next + m * g.stride;
        unsigned char* lin = g.lin + m * g.lin_stride + lin_front;
        std::intptr_t k = -1;
        for (; k < end && (reinterpret_cast<std::uintptr_t>(row) + k) % 4 != 0; ++k)
            lin[k] = map[row_byte(row, k)];
        if (g.identity) {
            for (; k + 16 <= end; k += 16) {
                const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + k));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(lin + k), _mm_shuffle_epi8(w, reverse));
            }
        } else {
            for (; k + 4 <= end; k += 4) {
                const std::uint32_t w = load_word(row + k);
                store_word(lin + k, std::uint32_t{map[w >> 24]} |
                                        std::uint32_t{map[(w >> 16) & 255u]} << 8 |
                                        std::uint32_t{map[(w >> 8) & 255u]} << 16 |
                                        std::uint32_t{map[w & 255u]} << 24);
            }
        }
        for (; k < end; ++k) lin[k] = map[row_byte(row, k)];
    }
}

// 32 steps from t0 of every lane's row-below value (pixel x + 1) into tb, step j at 16 j: a
// 16 x 16 byte transpose in each half. Four rounds of pairing vector i with i + 8 byte by byte
// rotate (row, column) as an 8-bit index by one place each, which transposes.
__attribute__((target("avx2"))) void group_values(const Group& g, std::intptr_t t0,
                                                  unsigned char* tb) {
    __m256i r[16], q[16];
    for (int m = 0; m < group_rows; ++m)
        r[m] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(
            g.lin + m * g.lin_stride + lin_front + t0 - group_lag * m - 1));
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 8; ++i) {
            q[2 * i] = _mm256_unpacklo_epi8(r[i], r[i + 8]);
            q[2 * i + 1] = _mm256_unpackhi_epi8(r[i], r[i + 8]);
        }
        for (int i = 0; i < 16; ++i) r[i] = q[i];
    }
    for (int j = 0; j < 16; ++j) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tb + 16 * j), _mm256_castsi256_si128(r[j]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(tb + 16 * (16 + j)),
                         _mm256_extracti128_si256(r[j], 1));
    }
}

// Step s of every lane; `in` holds the lanes' row-below values of pixel x + 1.
template <bool Masked>
__attribute__((target("avx2"), always_inline)) inline void group_step(VectorLanes& l,
                                                                      const Group& g,
                                                                      std::intptr_t s,
                                                                      const unsigned char* in) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i c255 = _mm256_set1_epi16(255);
    const __m256i white = _mm256_cmpgt_epi16(l.v, _mm256_set1_epi16(127));
    __m256i a = _mm256_xor_si256(_mm256_min_epi16(_mm256_max_epi16(l.v, zero), c255),
                                 _mm256_and_si256(white, c255));
    __m256i out_white = white;
    if (Masked) {
        const __m256i x = _mm256_sub_epi16(
            _mm256_set1_epi16(static_cast<short>(s)),
            _mm256_setr_epi16(0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60));
        const __m256i active =
            _mm256_andnot_si256(_mm256_cmpgt_epi16(zero, x),
                                _mm256_cmpgt_epi16(_mm256_set1_epi16(static_cast<short>(g.n)), x));
        a = _mm256_and_si256(a, active);
        out_white = _mm256_or_si256(white, _mm256_cmpeq_epi16(active, zero));
    }
    const __m256i sign = _mm256_or_si256(white, _mm256_set1_epi16(1));
    const __m256i right = _mm256_sign_epi16(_mm256_mulhi_epu16(a, _mm256_set1_epi16(7 << 12)), sign);
    const __m256i left_below =
        _mm256_sign_epi16(_mm256_mulhi_epu16(a, _mm256_set1_epi16(3 << 12)), sign);
    const __m256i below = _mm256_sign_epi16(_mm256_mulhi_epu16(a, _mm256_set1_epi16(5 << 12)), sign);
    const __m256i right_below = _mm256_sign_epi16(_mm256_srli_epi16(a, 4), sign);
    const __m256i done =
        _mm256_min_epi16(_mm256_max_epi16(_mm256_add_epi16(l.p1, left_below), zero), c255);
    l.p1 = _mm256_add_epi16(l.p2, below);
    l.p2 = _mm256_add_epi16(
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in))), right_below);
    // E(x + 1): lane m - 1's value of two steps back, lane 0's from the error row.
    const std::intptr_t from = s + 2;
    const int e0 = !Masked || (from >= 0 && from <= g.n + 3) ? g.e[from] : 0;
    const __m256i first = _mm256_castsi128_si256(_mm_slli_si128(_mm_cvtsi32_si128(e0), 14));
    const __m256i above = _mm256_alignr_epi8(l.e2, _mm256_permute2x128_si256(first, l.e2, 0x20), 14);
    l.v = _mm256_add_epi16(above, right);
    l.acc = _mm256_sub_epi16(_mm256_add_epi16(l.acc, l.acc), out_white);
    const std::intptr_t to = s - last_lag;
    if (!Masked || (to >= 0 && to <= g.n + 3))
        g.e[to] = static_cast<unsigned char>(_mm256_extract_epi16(done, 15));
    l.e2 = l.e1;
    l.e1 = done;
    if ((s & 3) == 3) {
        // The lanes m = j, j + 4, ... have just taken the 16th pixel of a half word.
        alignas(32) std::uint16_t bits[group_rows];
        _mm256_store_si256(reinterpret_cast<__m256i*>(bits), l.acc);
        for (int m = static_cast<int>(((s - 15) & 15) >> 2); m < group_rows; m += 4) {
            const std::intptr_t x = s - group_lag * m;
            if (x < 15 || x > g.last_word_pixel) continue;
            const std::intptr_t half = (x - 15) / 16;
            const auto v = static_cast<std::uint16_t>(~bits[m]);
            // The first 16 pixels of a word are its high half.
            std::memcpy(g.out + m * g.out_stride + 4 * (half / 2) + ((half & 1) != 0 ? 0 : 2), &v, 2);
        }
    }
}

__attribute__((target("avx2"))) void group_diffuse(const Group& g) {
    group_rows_in(g);
    VectorLanes l{};
    l.v = l.p1 = l.p2 = l.acc = l.e1 = l.e2 = _mm256_setzero_si256();
    alignas(32) unsigned char tb[16 * steps_block];
    for (std::intptr_t t0 = 0; t0 < g.steps; t0 += steps_block) {
        group_values(g, t0, tb);
        // Steps s = t - 2 with every lane inside its row: 60 <= s < n.
        if (t0 - 2 >= last_lag && t0 - 2 + steps_block <= g.n) {
            for (std::intptr_t j = 0; j < steps_block; ++j)
                group_step<false>(l, g, t0 + j - 2, tb + 16 * j);
        } else {
            for (std::intptr_t j = 0; j < steps_block; ++j)
                group_step<true>(l, g, t0 + j - 2, tb + 16 * j);
        }
    }
}

// Rows 0 .. 16 k - 1 of a call of floyd_rows8 by the vector kernel; returns their count, 0
// where it does not serve.
std::int32_t floyd_groups(const unsigned char* next, std::intptr_t stride, unsigned char* out,
                          std::intptr_t out_stride, unsigned char* e, std::int32_t width,
                          std::int32_t rows, const std::uint8_t* map) {
    const WorkingTables& w = thread_tables();
    if (!w.built_shares || !w.built_clamp || rows < group_rows || width > group_max_width)
        return 0;
    Group g{};
    g.next = next;
    g.stride = stride;
    g.out = out;
    g.out_stride = out_stride;
    g.e = e;
    g.n = width;
    g.last_word_pixel = round_up(width, 32) - 1;
    g.map = map;
    g.identity = true;
    for (int i = 0; i < 256; ++i) g.identity = g.identity && map[i] == i;
    const std::intptr_t last_step = std::max<std::intptr_t>(g.n + 3, g.last_word_pixel) + last_lag;
    g.steps = round_up(last_step + 3, steps_block);
    g.lin_stride = round_up(g.steps + lin_front + steps_block, 32);
    std::vector<unsigned char> lin;
    try {
        lin.assign(static_cast<std::size_t>(g.lin_stride) * group_rows, 0);
    } catch (const std::bad_alloc&) {
        return 0;  // the scalar kernel needs no memory
    }
    g.lin = lin.data();
    const std::int32_t groups = rows / group_rows;
    for (std::int32_t k = 0; k < groups; ++k) {
        g.next = next + std::intptr_t{k} * group_rows * stride;
        g.out = out + std::intptr_t{k} * group_rows * out_stride;
        group_diffuse(g);
    }
    return groups * group_rows;
}
#endif

// Pixels 0 to the end of the source word that holds pixel width - 1.
std::intptr_t pixels_8(const void* row, std::int32_t width) {
    const std::intptr_t a = byte_offset(row);
    return round_up(width + a, 4) - a;
}

std::intptr_t pixels_4(const void* row, std::int32_t width, std::int32_t start) {
    const std::intptr_t lead = 2 * byte_offset(row) + (start != 0 ? 1 : 0);
    return round_up(width + lead, 8) - lead;
}

IPErrorCode row_length(std::int32_t stride, std::int32_t width, std::int64_t strides,
                       std::int32_t unit, std::int64_t extra, std::int32_t* length) {
    if (!length) return IPW_NULL_POINTER;
    if (stride < 0 || width < 0) return IPS_BAD_PARAMETER;
    const std::int64_t v = strides * stride + (unit - width % unit) % unit + extra;
    if (v > INT32_MAX) return IPS_BAD_PARAMETER;
    *length = static_cast<std::int32_t>(v);
    return IPS_OK;
}

// The run of equal entries about v = 255, the sum of white with no error.
SameEntries same_entries(const std::uint32_t* right, const std::uint32_t* below) {
    constexpr int white = 255;
    const auto same = [&](int v) { return right[v] == right[white] && below[v] == below[white]; };
    int lo = white, hi = white;
    while (lo > 0 && same(lo - 1)) --lo;
    while (hi + 1 < table_size && same(hi + 1)) ++hi;
    SameEntries e;
    e.lo = static_cast<std::uint32_t>(lo);
    e.span = static_cast<std::uint32_t>(hi - lo);
    e.right = right[white];
    e.below = below[white];
    return e;
}

// The tables ipFloydBuildTables gives, built once.
struct BuiltTables {
    std::uint32_t right[table_size], below[table_size];
    std::uint8_t clamp[table_size];
};
const BuiltTables& built_tables();

IPErrorCode load_working(const std::uint32_t* right, const std::uint32_t* below,
                         const std::uint8_t* clamp, std::int32_t* loaded, bool two_bit) {
    WorkingTables& w = thread_tables();
    const BuiltTables& b = built_tables();
    if (!two_bit)
        w.built_shares = std::memcmp(right, b.right, sizeof b.right) == 0 &&
                         std::memcmp(below, b.below, sizeof b.below) == 0;
    w.built_clamp = std::memcmp(clamp, b.clamp, sizeof b.clamp) == 0;
    std::memcpy(two_bit ? w.right16 : w.right, right, sizeof w.right);
    std::memcpy(two_bit ? w.below16 : w.below, below, sizeof w.below);
    (two_bit ? w.white16 : w.white) = same_entries(right, below);
    std::memcpy(w.clamp, clamp, sizeof w.clamp);
    *loaded = 1;
    return IPS_OK;
}

IPErrorCode load_bytes(const std::uint32_t* right, const std::uint32_t* below,
                       const std::uint8_t* clamp, std::int32_t* loaded, const void* first_row,
                       void* error_buffer, const std::uint8_t* map, std::int32_t width,
                       std::int32_t unit, bool two_bit) {
    if (!right || !below || !clamp || !loaded || !first_row || !error_buffer || !map ||
        width < 0)
        return IPS_BAD_PARAMETER;
    load_working(right, below, clamp, loaded, two_bit);
    unsigned char* e = error_row(error_buffer);
    e[0] = 0;
    const std::intptr_t last = round_up(width, unit) + 4;
    for (std::intptr_t i = 0; i <= last; ++i) e[1 + i] = map[row_byte(first_row, i)];
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipFloydBuildTables(IPWState*, uint32_t* right, uint32_t* fourth, uint32_t* below,
                               uint8_t* clamp) {
    if (!right || !below || !clamp) return IPS_BAD_PARAMETER;
    std::memset(right, 0, table_size * sizeof *right);
    std::memset(below, 0, table_size * sizeof *below);
    std::memset(clamp, 0, table_size);
    if (fourth) std::memset(fourth, 0, table_size * sizeof *fourth);
    for (int v = 0; v < 256; ++v) {
        const int e = v < 128 ? v : v - 255;
        right[v] = (v < 128 ? 0u : 0xFFC00000u) + (field(7 * e, 16) << 11);
        below[v] = field(3 * e, 16) << 22 | field(5 * e, 16) << 11 | field(e, 16);
        if (fourth) fourth[v] = field(7 * e, 16) << 22;
        clamp[v] = static_cast<uint8_t>(v);
    }
    // Pushed past 255 by earlier errors: white without an error; below 0: black.
    for (int v = 256; v < 512; ++v) {
        right[v] = 0xFFC00000u;
        clamp[v] = 255;
    }
    return IPS_OK;
}

IPErrorCode ipFloydErrorRowLength(IPWState*, int32_t stride, int32_t width, int32_t* length) {
    return row_length(stride, width, 1, 32, 6, length);
}

IPErrorCode ipFloydErrorRowLength16(IPWState*, int32_t stride, int32_t width, int32_t* length) {
    return row_length(stride, width, 1, 16, 6, length);
}

IPErrorCode ipFloydErrorRowLength2(IPWState*, int32_t stride, int32_t width, int32_t* length) {
    return row_length(stride, width, 2, 32, 12, length);
}

IPErrorCode ipFloydLoadTables(IPWState*, const uint32_t* right, const uint32_t* below,
                              const uint8_t* clamp, int32_t* loaded, const void* firstRow,
                              void* errorRow, const uint8_t* map, int32_t width) {
    return load_bytes(right, below, clamp, loaded, firstRow, errorRow, map, width, 32, false);
}

IPErrorCode ipFloydLoadTables16(IPWState*, const uint32_t* right, const uint32_t* below,
                                const uint8_t* clamp, int32_t* loaded, const void* firstRow,
                                void* errorRow, const uint8_t* map, int32_t width) {
    return load_bytes(right, below, clamp, loaded, firstRow, errorRow, map, width, 16, true);
}

IPErrorCode ipFloydLoadTables2(IPWState*, const uint32_t* right, const uint32_t* below,
                               const uint8_t* clamp, int32_t* loaded, const void* firstRow,
                               void* errorRow, const uint8_t* firstMap,
                               const uint8_t* secondMap, int32_t width) {
    if (!right || !below || !clamp || !loaded || !firstRow || !errorRow || !firstMap ||
        !secondMap || width < 0)
        return IPS_BAD_PARAMETER;
    load_working(right, below, clamp, loaded, false);
    unsigned char* e = error_row(errorRow);
    e[0] = 0;
    const std::intptr_t bytes = (round_up(width, 32) + 5 + 1) / 2;
    for (std::intptr_t k = 0; k < bytes; ++k) {
        const std::uint8_t b = row_byte(firstRow, k);
        e[1 + 2 * k] = firstMap[b];
        e[2 + 2 * k] = secondMap[b];
    }
    return IPS_OK;
}

void ipFloydRowAsm(IPWState*, const void* nextRow, int32_t, void* outRow, int32_t,
                   void* errorRow, int32_t width, int32_t, const uint32_t*, const uint32_t*,
                   const uint8_t*, const uint8_t* map) {
    if (width <= 0) return;
    const WorkingTables& w = thread_tables();
    diffuse<1>(ByteRow{nextRow, map}, pixels_8(nextRow, width), width, errorRow, outRow,
               w.right, w.below, w.clamp, w.white);
}

void ipFloydRowAsmFirst(IPWState* state, const void* nextRow, int32_t srcStride, void* outRow,
                        int32_t outStride, void* errorRow, int32_t width, int32_t rows,
                        const uint32_t* right, const uint32_t* below, const uint8_t* clamp,
                        const uint8_t* map) {
    ipFloydRowAsm(state, nextRow, srcStride, outRow, outStride, errorRow, width, rows, right,
                  below, clamp, map);
}

void ipFloyd3RowAsm(IPWState*, const void* nextRow, int32_t, void* outRow, int32_t,
                    void* errorRow, int32_t width, int32_t, const uint32_t*, const uint32_t*,
                    const uint8_t*, const uint8_t* map) {
    if (width <= 0) return;
    const WorkingTables& w = thread_tables();
    diffuse<2>(ByteRow{nextRow, map}, pixels_8(nextRow, width), width, errorRow, outRow,
               w.right16, w.below16, w.clamp, w.white16);
}

void ipFloydRowAsm4(IPWState*, const void* nextRow, int32_t, void* outRow, int32_t,
                    void* errorRow, int32_t width, int32_t, const uint32_t*, const uint32_t*,
                    const uint8_t*, const uint8_t* firstMap, const uint8_t* secondMap,
                    int32_t startFlag) {
    if (width <= 0) return;
    const std::intptr_t start = startFlag != 0 ? 1 : 0;
    const WorkingTables& w = thread_tables();
    diffuse<1>(NibbleRow{nextRow, firstMap, secondMap, start},
               pixels_4(nextRow, width, startFlag), width, errorRow, outRow, w.right, w.below,
               w.clamp, w.white);
}

void ipFloydRowAsm4First(IPWState* state, const void* nextRow, int32_t srcStride,
                         void* outRow, int32_t outStride, void* errorRow, int32_t width,
                         int32_t rows, const uint32_t* right, const uint32_t* below,
                         const uint8_t* clamp, const uint8_t* firstMap,
                         const uint8_t* secondMap, int32_t startFlag) {
    ipFloydRowAsm4(state, nextRow, srcStride, outRow, outStride, errorRow, width, rows, right,
                   below, clamp, firstMap, secondMap, startFlag);
}

}  // extern "C"

namespace {

const BuiltTables& built_tables() {
    static const BuiltTables tables = [] {
        BuiltTables t{};
        ipFloydBuildTables(nullptr, t.right, nullptr, t.below, t.clamp);
        return t;
    }();
    return tables;
}

}  // namespace

namespace convpipe::ip {

void floyd_rows8(const void* next_row, std::intptr_t src_stride, void* out_row,
                 std::intptr_t out_stride, void* error_buffer, std::int32_t width,
                 std::int32_t rows, const std::uint8_t* map, VectorUnit unit) {
    if (width <= 0 || rows <= 0) return;
    std::int32_t done = 0;
#ifdef IMGF_FLOYD_AVX2
    if (unit == VectorUnit::avx2)
        done = floyd_groups(static_cast<const unsigned char*>(next_row), src_stride,
                            static_cast<unsigned char*>(out_row), out_stride,
                            error_row(error_buffer), width, rows, map);
#else
    (void)unit;
#endif
    // Lanes share one byte offset into their rows only when the rows share their alignment.
    const int lanes = src_stride % 4 == 0 ? max_lanes : 1;
    Lanes g{};
    g.w = &thread_tables();
    g.map = map;
    g.e = error_row(error_buffer);
    g.stride = src_stride;
    g.out_stride = out_stride;
    for (std::int32_t r = done; r < rows; r += lanes) {
        g.next = static_cast<const unsigned char*>(next_row) + r * src_stride;
        g.out = static_cast<unsigned char*>(out_row) + r * out_stride;
        diffuse_lanes(g, static_cast<int>(std::min<std::int32_t>(lanes, rows - r)), width);
    }
}

}  // namespace convpipe::ip
