// Rescaling kernels: the sampling context of the nearest-neighbour rescale (column and row
// tables, and shift tables for pixels narrower than a byte, computed once per rescale) and
// its application to a window of the target; the grey interpolating rescale, whose weights
// in eighths come from a 64 KB table so that each output pixel costs four look-ups (an
// 8-bit reduction on AVX2 computes the same sums from the phases, 32 pixels at a time); and
// the 8-bit enlargement that inserts interpolated columns and rows.
//
// Rows are 32-bit words with the first pixel in the most significant bits, so logical
// byte k of a row lies at (row start + k) XOR 3; image rows start on a word.
#include "iprescale.h"

#include "ip_convtables.h"
#include "ip_frames.h"
#include "ipshared/i_rescal.h"
#include "ipshared/i_utils.h"

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IP_X86_VECTORS 1
#endif

namespace {

constexpr int64_t header_bytes = 24;

int64_t context_bytes(int32_t depth, int32_t w, int32_t h) {
    return header_bytes + 4 * int64_t{w} + 4 * int64_t{h} + ((depth == 2 || depth == 4) ? w : 0);
}

bool depth_ok(int32_t d) { return d == 1 || d == 2 || d == 4 || d == 8; }

using convpipe::ip::AllocSet;
using convpipe::ip::state_ptr;

// Byte k of a word-packed row, in pixel order.
inline uint8_t get_byte(const uint8_t* row, int64_t k) { return row[k ^ 3]; }
inline void put_byte(uint8_t* row, int64_t k, uint8_t v) { row[k ^ 3] = v; }

// Pixel x of a row of depth d (1, 2, 4 or 8) and its store.
inline unsigned get_pixel(const uint8_t* row, int64_t x, int32_t d) {
    const int64_t bit = x * d;
    const auto w = reinterpret_cast<const uint32_t*>(row)[bit >> 5];
    return (w >> (32 - d - (bit & 31))) & ((1u << d) - 1u);
}
inline void put_pixel(uint8_t* row, int64_t x, int32_t d, unsigned v) {
    const int64_t bit = x * d;
    auto& w = reinterpret_cast<uint32_t*>(row)[bit >> 5];
    const auto sh = static_cast<unsigned>(32 - d - (bit & 31));
    const uint32_t mask = ((1u << d) - 1u) << sh;
    w = (w & ~mask) | ((static_cast<uint32_t>(v) << sh) & mask);
}

// First image pixel of a framed raster's row y.
inline uint8_t* image_row(void* origin, int32_t stride, int32_t depth, int64_t y) {
    return static_cast<uint8_t*>(origin) + (y + 32) * int64_t{stride} + 4 * depth;
}
inline const uint8_t* image_row(const void* origin, int32_t stride, int32_t depth, int64_t y) {
    return static_cast<const uint8_t*>(origin) + (y + 32) * int64_t{stride} + 4 * depth;
}

struct ContextView {
    int32_t w, h, shift_bytes;
    const int32_t* columns;
    const int32_t* rows;
    const uint8_t* shifts;
};
ContextView view(const void* context) {
    const auto* words = static_cast<const int32_t*>(context);
    ContextView v{words[0], words[2], words[4], words + 6, words + 6 + words[0], nullptr};
    v.shifts = reinterpret_cast<const uint8_t*>(v.rows + v.h);
    return v;
}

// One output row of n pixels from a sampled source row: whole words, the pixels past n in
// the last word 0.
void sample_row(const uint8_t* s, uint8_t* d, const ContextView& c, int32_t first, int32_t n,
                int32_t depth) {
    const int32_t per_word = 32 / depth;
    auto* out = reinterpret_cast<uint32_t*>(d);
    const int32_t* col = c.columns + first;
    const uint8_t* sh = c.shifts ? c.shifts + first : nullptr;
    const auto* src_words = reinterpret_cast<const uint32_t*>(s);
    for (int32_t i = 0, wi = 0; i < n; ++wi) {
        uint32_t acc = 0;
        const int32_t end = n - i < per_word ? n : i + per_word;
        int32_t pos = 32;
        for (; i < end; ++i) {
            unsigned v;
            const int32_t e = col[i];
            switch (depth) {
                case 1: v = (src_words[e >> 5] >> (31 - (e & 31))) & 1u; break;
                case 8: v = get_byte(s, e); break;
                case 4: v = (get_byte(s, e) >> sh[i]) & 15u; break;
                default: v = (get_byte(s, e) >> sh[i]) & 3u; break;
            }
            pos -= depth;
            acc |= static_cast<uint32_t>(v) << pos;
        }
        out[wi] = acc;
    }
}

// The source frame pixels right of and below the image that the interpolation reads: the
// words holding column `width` of every image row and the row `height` up to that column.
// They are saved before the extension and written back on every return, so the frame a
// caller may rely on (a clear one, or a larger raster's pixels) is never left changed.
class FrameExtension {
  public:
    FrameExtension(void* origin, int32_t stride, int32_t depth, int32_t w, int32_t h)
        : origin_(origin), stride_(stride), depth_(depth), w_(w), h_(h) {}
    void extend() {
        const int64_t word = int64_t{w_} * depth_ / 32;
        saved_.reserve(static_cast<std::size_t>(h_ + word + 1));
        for (int32_t y = 0; y < h_; ++y)
            saved_.push_back(reinterpret_cast<uint32_t*>(image_row(origin_, stride_, depth_, y))[word]);
        auto* below = reinterpret_cast<uint32_t*>(image_row(origin_, stride_, depth_, h_));
        for (int64_t k = 0; k <= word; ++k) saved_.push_back(below[k]);
        for (int32_t y = 0; y < h_; ++y) {
            uint8_t* r = image_row(origin_, stride_, depth_, y);
            put_pixel(r, w_, depth_, get_pixel(r, w_ - 1, depth_));
        }
        const uint8_t* last = image_row(origin_, stride_, depth_, h_ - 1);
        uint8_t* r = image_row(origin_, stride_, depth_, h_);
        for (int32_t x = 0; x <= w_; ++x) put_pixel(r, x, depth_, get_pixel(last, x, depth_));
        extended_ = true;
    }
    ~FrameExtension() {
        if (!extended_) return;
        const int64_t word = int64_t{w_} * depth_ / 32;
        std::size_t i = 0;
        for (int32_t y = 0; y < h_; ++y)
            reinterpret_cast<uint32_t*>(image_row(origin_, stride_, depth_, y))[word] = saved_[i++];
        auto* below = reinterpret_cast<uint32_t*>(image_row(origin_, stride_, depth_, h_));
        for (int64_t k = 0; k <= word; ++k) below[k] = saved_[i++];
    }
    FrameExtension(const FrameExtension&) = delete;
    FrameExtension& operator=(const FrameExtension&) = delete;

  private:
    void* origin_;
    int32_t stride_, depth_, w_, h_;
    bool extended_ = false;
    std::vector<uint32_t> saved_;
};

// Which columns of a group of four reuse their left neighbour's look-ups, by group code.
constexpr bool reuses(uint8_t code, int k) {
    return (code == 0 && (k == 1 || k == 3)) || (code == 1 && k == 1) || (code == 2 && k == 2) ||
           (code == 3 && k == 3);
}

// Weight-table quarter of each of the four samples, in 16-bit entries.
constexpr std::size_t quarter = 8192;

// One set of look-ups of a row walk: the stored byte offsets of source columns x and x + 1
// (word-packed rows), the entries' phase offset, and whether the next output column reuses
// these look-ups (its value is the low bytes of the same sum).
struct ColumnPick {
    uint32_t at0, at1;
    uint16_t phase;  // a * 1024
    uint16_t pair;
};

// The look-ups of a row of `width` output columns: one per column that does not reuse its
// left neighbour's (a reusing column's neighbour never reuses itself, by the group codes).
void walk_columns(std::vector<ColumnPick>& picks, int32_t width, int64_t x0, int64_t step,
                  const uint8_t* codes) {
    picks.clear();
    picks.reserve(static_cast<std::size_t>(width));
    int64_t X = x0;
    for (int32_t i = 0; i < width; ++i, X += step) {
        if (i > 0 && reuses(codes[i / 4], i % 4)) {
            picks.back().pair = 1;
        } else {
            const auto x = static_cast<uint32_t>(X >> 14);
            picks.push_back({x ^ 3u, (x + 1) ^ 3u, static_cast<uint16_t>(((X >> 11) & 7) * 1024), 0});
        }
    }
}

// Stores the row whose k-th set of look-ups sums to sum(k). Every set but the last stores
// its low bytes one column on, overwritten by the next set's own value unless that column
// reuses them: no branch on the group codes.
template <class Sum>
inline void store_row(uint8_t* d, int32_t width, const std::vector<ColumnPick>& picks, Sum sum) {
    const std::size_t n = picks.size();
    if (n == static_cast<std::size_t>(width)) {
        // No column reuses (always so when reducing): whole words, first pixel on top.
        auto* words = reinterpret_cast<uint32_t*>(d);
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4)
            *words++ = (sum(k) >> 8) << 24 | (sum(k + 1) >> 8) << 16 | (sum(k + 2) >> 8) << 8 |
                       sum(k + 3) >> 8;
        if (k < n) {
            uint32_t w = 0;
            for (unsigned sh = 24; k < n; ++k, sh -= 8) w |= (sum(k) >> 8) << sh;
            *words = w;
        }
        return;
    }
    uint32_t i = 0;
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const unsigned v = sum(k);
        d[i ^ 3u] = static_cast<uint8_t>(v >> 8);
        d[(i + 1) ^ 3u] = static_cast<uint8_t>(v);
        i += 1u + picks[k].pair;
    }
    if (n) {
        const unsigned v = sum(n - 1);
        d[i ^ 3u] = static_cast<uint8_t>(v >> 8);
        if (picks[n - 1].pair) d[(i + 1) ^ 3u] = static_cast<uint8_t>(v);
    }
    for (int32_t c = width; c % 4; ++c) put_byte(d, c, 0);
}

// Interpolates one row from the source pair r0, r1 at row phase b.
void interpolate_row(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t width,
                     const std::vector<ColumnPick>& picks, unsigned b, const uint16_t* table) {
    const uint16_t* t0 = table + std::size_t{b} * 128;
    const uint16_t* t1 = t0 + quarter;
    const uint16_t* t2 = t1 + quarter;
    const uint16_t* t3 = t2 + quarter;
    const ColumnPick* p = picks.data();
    store_row(d, width, picks, [&](std::size_t k) {
        const ColumnPick& c = p[k];
        return unsigned{t0[c.phase + (r0[c.at0] >> 1)]} + t1[c.phase + (r0[c.at1] >> 1)] +
               t2[c.phase + (r1[c.at0] >> 1)] + t3[c.phase + (r1[c.at1] >> 1)];
    });
}

// The entry offsets of every set of look-ups on one source row pair, apart from the row
// phase: an enlargement writes several rows from each pair and reads its pixels once.
void gather_pair(const uint8_t* r0, const uint8_t* r1, const std::vector<ColumnPick>& picks,
                 std::vector<uint16_t>& at) {
    at.resize(4 * picks.size());
    uint16_t* o = at.data();
    for (const ColumnPick& c : picks) {
        o[0] = static_cast<uint16_t>(c.phase + (r0[c.at0] >> 1));
        o[1] = static_cast<uint16_t>(quarter + c.phase + (r0[c.at1] >> 1));
        o[2] = static_cast<uint16_t>(2 * quarter + c.phase + (r1[c.at0] >> 1));
        o[3] = static_cast<uint16_t>(3 * quarter + c.phase + (r1[c.at1] >> 1));
        o += 4;
    }
}

void interpolate_gathered(const std::vector<uint16_t>& at, uint8_t* d, int32_t width,
                          const std::vector<ColumnPick>& picks, unsigned b, const uint16_t* table) {
    const uint16_t* t = table + std::size_t{b} * 128;
    const uint16_t* o = at.data();
    store_row(d, width, picks, [&](std::size_t k) {
        const uint16_t* e = o + 4 * k;
        return unsigned{t[e[0]]} + t[e[1]] + t[e[2]] + t[e[3]];
    });
}

// The 8-bit reduction with AVX2. Where no column reuses its neighbour's look-ups, the low
// bytes of the four entries are the split of the next column's phase and sum to at most 254
// (each is non-decreasing in its pixel, and four equal pixels p give p), so they never carry:
// a pixel is the sum of the high bytes, which the vector unit computes from the pixels and
// the eighth phases instead of looking them up. Horizontal phase d, vertical e, p = v & ~1:
//   top left      floor(floor(p (8 - d) / 8) (8 - e) / 8)
//   top right     floor(ceil(p d / 8) (8 - e) / 8)
//   bottom left   A - floor(A (8 - e) / 8),  A = floor(p (8 - d) / 8)
//   bottom right  B - floor(B (8 - e) / 8),  B = p - floor(p (8 - d) / 8)
// Each 128-bit half serves a group of four output columns from 16 source bytes loaded at the
// word holding the group's first column: its 16-bit lanes 0-3 hold the columns' left pixels,
// lanes 4-7 their right ones. A block of 32 columns is four vectors, vector i holding groups
// i and 4 + i, so that the results land in pixel order.
class VectorReduction {
  public:
    // Fails when a group's pixels span more than 16 bytes (steps above about 3.3).
    bool plan(const std::vector<ColumnPick>& picks) {
        const std::size_t n = picks.size();
        const std::size_t blocks = (n + 31) / 32;
        groups_ = blocks * 8;
        at_.assign(groups_, 0);
        shuffle_.assign(groups_ * 16, 0x80);
        weight_.assign(groups_ * 8, 0);
        for (std::size_t g = 0; g < groups_; ++g) {
            const std::size_t slot = slot_of(g);
            if (4 * g >= n) continue;
            const uint32_t first = picks[4 * g].at0 ^ 3u;
            const uint32_t base = first & ~3u;
            at_[slot] = base;
            for (std::size_t j = 0; j < 4 && 4 * g + j < n; ++j) {
                const ColumnPick& c = picks[4 * g + j];
                const uint32_t x = c.at0 ^ 3u;
                if (x + 1 - base > 15) return false;
                shuffle_[slot * 16 + 2 * j] = static_cast<uint8_t>((x - base) ^ 3u);
                shuffle_[slot * 16 + 8 + 2 * j] = static_cast<uint8_t>((x + 1 - base) ^ 3u);
                const auto w = static_cast<uint16_t>(8 - c.phase / 1024);
                weight_[slot * 8 + j] = w;
                weight_[slot * 8 + 4 + j] = w;
            }
        }
        width_ = n;
        return true;
    }
    void row(const uint8_t* r0, const uint8_t* r1, uint8_t* d, unsigned e) const;

  private:
    // Group g of a block of eight sits in vector g % 4, half g / 4 of the block.
    static std::size_t slot_of(std::size_t g) {
        const std::size_t in_block = g % 8;
        return g - in_block + 2 * (in_block % 4) + in_block / 4;
    }
    std::size_t groups_ = 0, width_ = 0;
    std::vector<uint32_t> at_;
    std::vector<uint8_t> shuffle_;
    std::vector<uint16_t> weight_;
};

#ifdef IP_X86_VECTORS
#define IP_AVX2 __attribute__((target("avx2")))

// Lanes 0-3 of each half as bytes in stored order (pixel 0 in byte 3), in word w of the half.
IP_AVX2 inline __m256i placement(int w) {
    alignas(16) char b[16];
    for (char& c : b) c = static_cast<char>(0x80);
    for (int j = 0; j < 4; ++j) b[4 * w + 3 - j] = static_cast<char>(2 * j);
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(b)));
}

// A on the left lanes, B on the right ones, of one source row.
IP_AVX2 inline __m256i split_row(const uint8_t* low, const uint8_t* high, __m256i ctl,
                                 __m256i wd) {
    const __m256i raw = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    const __m256i p = _mm256_and_si256(_mm256_shuffle_epi8(raw, ctl), _mm256_set1_epi16(0xFE));
    const __m256i a = _mm256_srli_epi16(_mm256_mullo_epi16(p, wd), 3);
    return _mm256_blend_epi16(a, _mm256_sub_epi16(p, a), 0xF0);
}

IP_AVX2 void VectorReduction::row(const uint8_t* r0, const uint8_t* r1, uint8_t* d,
                                  unsigned e) const {
    const __m256i we = _mm256_set1_epi16(static_cast<short>(8 - e));
    const __m256i place[4] = {placement(0), placement(1), placement(2), placement(3)};
    const std::size_t full = width_ / 32;
    for (std::size_t b = 0; b < groups_ / 8; ++b) {
        __m256i words = _mm256_setzero_si256();
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t s = 8 * b + 2 * i;
            const __m256i ctl =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&shuffle_[s * 16]));
            const __m256i wd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&weight_[s * 8]));
            const __m256i top = split_row(r0 + at_[s], r0 + at_[s + 1], ctl, wd);
            const __m256i bottom = split_row(r1 + at_[s], r1 + at_[s + 1], ctl, wd);
            __m256i sum = _mm256_add_epi16(
                _mm256_srli_epi16(_mm256_mullo_epi16(top, we), 3),
                _mm256_sub_epi16(bottom, _mm256_srli_epi16(_mm256_mullo_epi16(bottom, we), 3)));
            sum = _mm256_add_epi16(sum, _mm256_srli_si256(sum, 8));
            words = _mm256_or_si256(words, _mm256_shuffle_epi8(sum, place[i]));
        }
        if (b < full) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32 * b), words);
        } else {
            // The last block: only the row's own words, its pixels past the width 0.
            alignas(32) uint8_t last[32];
            _mm256_store_si256(reinterpret_cast<__m256i*>(last), words);
            std::memcpy(d + 32 * b, last, (width_ - 32 * b + 3) / 4 * 4);
        }
    }
}
#else
void VectorReduction::row(const uint8_t*, const uint8_t*, uint8_t*, unsigned) const {}
#endif

struct GreyFrame {
    int32_t sw, sh, ss, dw, dh, ds, depth;
};

// The interpolation itself; batch_rows 0 writes every 8-bit row singly (the batches must
// give the same rows, which the tests check through this switch).
IPErrorCode rescale_gray(IPWState* st, void* src, void* dst, const GreyFrame& g,
                         bool batch_rows, convpipe::ip::VectorUnit unit) {
    const double cs = static_cast<double>(g.sw) / g.dw * 16384.0;
    const double rs = static_cast<double>(g.sh) / g.dh * 2048.0;
    if (cs > INT32_MAX || rs > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const auto col_step = static_cast<int64_t>(cs), row_step = static_cast<int64_t>(rs);
    uint16_t* table_raw = nullptr;
    uint8_t* codes_raw = nullptr;
    if (const IPErrorCode rc = ipBuildEighthWeights(st, &table_raw, &codes_raw, g.dw,
                                                    static_cast<int32_t>(col_step)))
        return IP_FAIL(st, rc);
    state_ptr<uint16_t> table(table_raw, {st, AllocSet::general});
    state_ptr<uint8_t> codes(codes_raw, {st, AllocSet::general});

    // The scratch rows of the 4-bit path: two widened source rows and one 8-bit result.
    const int64_t wide_bytes = (int64_t{g.sw} + 1 + 7) / 4 * 4 + 4;
    const int64_t out_bytes = (int64_t{g.dw} + 3) / 4 * 4;
    state_ptr<uint8_t> work;
    if (g.depth == 4) {
        work.reset(static_cast<uint8_t*>(convpipe::ip::state_calloc(
            st, AllocSet::general, static_cast<std::size_t>(2 * wide_bytes + out_bytes), 1)));
        if (!work) return IP_FAIL(st, IPS_NO_MEMORY);
        work.get_deleter() = {st, AllocSet::general};
    }

    FrameExtension extension(src, g.ss, g.depth, g.sw, g.sh);
    extension.extend();
    std::vector<ColumnPick> picks;
    walk_columns(picks, g.dw, 0, col_step, codes.get());

    if (g.depth == 8) {
        VectorReduction reduction;
        const bool vectors = unit == convpipe::ip::VectorUnit::avx2 &&
                            picks.size() == static_cast<std::size_t>(g.dw) && reduction.plan(picks);
        // Rows enlarged: each source pair's pixels are gathered once for all its rows.
        const bool gather = row_step < 2048;
        std::vector<uint16_t> at;
        int64_t gathered = -1;
        auto row = [&](const uint8_t* r0, int64_t y, uint8_t* d, unsigned b) {
            if (vectors) return reduction.row(r0, r0 + g.ss, d, b);
            if (!gather) return interpolate_row(r0, r0 + g.ss, d, g.dw, picks, b, table.get());
            if (y != gathered) gather_pair(r0, r0 + g.ss, picks, at);
            gathered = y;
            interpolate_gathered(at, d, g.dw, picks, b, table.get());
        };
        int64_t Y = 0;
        int32_t j = 0;
        while (j < g.dh) {
            const uint8_t* r0 = image_row(src, g.ss, 8, Y >> 11);
            if (batch_rows && g.dh - j >= 4 && (Y & 2047) + 3 * row_step < 2048) {
                for (int k = 0; k < 4; ++k)
                    row(r0, Y >> 11, image_row(dst, g.ds, 8, j + k),
                        static_cast<unsigned>(((Y + k * row_step) >> 8) & 7));
                Y += 4 * row_step;
                j += 4;
            } else {
                row(r0, Y >> 11, image_row(dst, g.ds, 8, j), static_cast<unsigned>((Y >> 8) & 7));
                Y += row_step;
                ++j;
            }
        }
        if (convpipe::ip::state_yield(st)) return IP_FAIL(st, IPS_ABORTED);
    } else {
        uint8_t* w0 = work.get();
        uint8_t* w1 = w0 + wide_bytes;
        uint8_t* o8 = w1 + wide_bytes;
        int64_t Y = 0;
        for (int32_t j = 0; j < g.dh; ++j, Y += row_step) {
            const uint8_t* s0 = image_row(src, g.ss, 4, Y >> 11);
            const uint8_t* s1 = s0 + g.ss;
            // Each 4-bit value v widens to 17 v, so 15 stays 15 after the upper bits are kept.
            for (int32_t x = 0; x <= g.sw; ++x) {
                put_byte(w0, x, static_cast<uint8_t>(17 * get_pixel(s0, x, 4)));
                put_byte(w1, x, static_cast<uint8_t>(17 * get_pixel(s1, x, 4)));
            }
            interpolate_row(w0, w1, o8, g.dw, picks, static_cast<unsigned>((Y >> 8) & 7),
                            table.get());
            uint8_t* d = image_row(dst, g.ds, 4, j);
            for (int32_t x = 0; x < g.dw; ++x)
                put_pixel(d, x, 4, static_cast<unsigned>(get_byte(o8, x) >> 4));
            if (convpipe::ip::state_yield(st)) return IP_FAIL(st, IPS_ABORTED);
        }
    }
    ipClearRightEdge(st, image_row(dst, g.ds, g.depth, 0), g.dw, g.dh, g.ds, g.depth);
    if (convpipe::ip::state_yield(st)) return IP_FAIL(st, IPS_ABORTED);
    return IPS_OK;
}

// Positions of an axis of n source samples enlarged to m (n <= m <= 2n): for each output
// sample the source index and whether it is the mean of that sample and the next, with the
// m - n inserted samples spread evenly, half an interval in, so that the edge is only
// repeated when every gap already has one.
struct EnlargeStep {
    int32_t index;
    bool mean;
};
std::vector<EnlargeStep> enlarge_axis(int32_t n, int32_t m) {
    std::vector<EnlargeStep> steps;
    steps.reserve(static_cast<std::size_t>(m));
    const int64_t extra = int64_t{m} - n, half = n / 2;
    for (int32_t i = 0; i < n; ++i) {
        steps.push_back({i, false});
        if (((int64_t{i} + 1) * extra + half) / n > (int64_t{i} * extra + half) / n)
            steps.push_back({i, true});
    }
    return steps;
}

}  // namespace

namespace convpipe::ip {

IPErrorCode rescale_gray_driver(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                int32_t ds, int32_t dd, bool batch_rows, VectorUnit unit) {
    if (sd != dd || (sd != 4 && sd != 8)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!src || !dst) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const GreyFrame g{sfw - 64, sfh - 64, ss, dfw - 64, dfh - 64, ds, sd};
    if (g.sw <= 0 || g.sh <= 0 || g.dw <= 0 || g.dh <= 0) return IPS_OK;
    // The extension column and row are written into the source's frame and restored before
    // every return; the source is otherwise only read.
    return rescale_gray(st, const_cast<void*>(src), dst, g, batch_rows, unit);
}

}  // namespace convpipe::ip

extern "C" {

IPErrorCode ipRescaleContextSize(IPWState* st, int32_t depth, int32_t w, int32_t h,
                                 int32_t* size) {
    if (!size || w < 1 || h < 1) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (!depth_ok(depth)) return IP_FAIL(st, IPS_BAD_DEPTH);
    const int64_t bytes = context_bytes(depth, w, h);
    if (bytes > INT32_MAX) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *size = static_cast<int32_t>(bytes);
    return IPS_OK;
}

IPErrorCode ipRescaleInit(IPWState* st, int32_t sw, int32_t sh, int32_t ss, int32_t depth,
                          int32_t w, int32_t h, int32_t bytes, void* context) {
    if (!context || reinterpret_cast<uintptr_t>(context) % 4 != 0 || !depth_ok(depth) ||
        w < 1 || h < 1 || bytes < context_bytes(depth, w, h))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    // The 16.16 steps hold source sizes below 32768; row offsets must fit their words.
    if (sw < 1 || sh < 1 || sw > 32767 || sh > 32767 || (int64_t{sh} - 1) * ss > INT32_MAX ||
        (int64_t{sh} - 1) * ss < INT32_MIN)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t shift_bytes = (depth == 2 || depth == 4) ? w : 0;
    auto* words = static_cast<int32_t*>(context);
    words[0] = w;
    words[1] = 4 * w;
    words[2] = h;
    words[3] = 4 * h;
    words[4] = shift_bytes;
    words[5] = shift_bytes;
    int32_t* columns = words + 6;
    int32_t* rows = columns + w;
    auto* shifts = reinterpret_cast<uint8_t*>(rows + h);
    const uint32_t col_step = static_cast<uint32_t>((sw * 65536) / w);
    const uint32_t row_step = static_cast<uint32_t>((sh * 65536) / h);
    uint32_t sum = 0;
    for (int32_t i = 0; i < w; ++i, sum += col_step) {
        const auto col = static_cast<int32_t>(sum >> 16);
        switch (depth) {
            case 4:
                columns[i] = col >> 1;
                shifts[i] = static_cast<uint8_t>(col % 2 ? 0 : 4);
                break;
            case 2:
                columns[i] = col >> 2;
                shifts[i] = static_cast<uint8_t>((3 - col % 4) * 2);
                break;
            default: columns[i] = col; break;
        }
    }
    sum = 0;
    for (int32_t j = 0; j < h; ++j, sum += row_step)
        rows[j] = static_cast<int32_t>(sum >> 16) * ss;
    return IPS_OK;
}

IPErrorCode ipRescaleContextGetSize(IPWState* st, const void* context, int32_t* width,
                                    int32_t* height) {
    if (!context || !width || !height) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const auto* words = static_cast<const int32_t*>(context);
    *width = words[0];
    *height = words[2];
    return IPS_OK;
}

IPErrorCode ipRescaleApply(IPWState* st, const void* src, int32_t sfw, int32_t sfh, int32_t ss,
                           int32_t sd, const void* context, void* dst, int32_t first_col,
                           int32_t first_row, int32_t dfw, int32_t dfh, int32_t ds, int32_t dd) {
    if (sd != dd || !depth_ok(sd)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!src || !dst || !context) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const ContextView c = view(context);
    const int32_t n = dfw - 64, m = dfh - 64, sw = sfw - 64, sh = sfh - 64;
    if (n <= 0 || m <= 0) return IPS_OK;
    const bool narrow = sd == 2 || sd == 4;
    if (first_col < 0 || int64_t{first_col} + n > c.w || first_row < 0 ||
        int64_t{first_row} + m > c.h || (narrow && int64_t{first_col} + n > c.shift_bytes) ||
        sw < 1 || sh < 1)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    // Every entry is checked, not only the last: a context made for another source could
    // point anywhere, and the entries of a filled context rise monotonically anyway.
    const int64_t last_entry = sd == 4 ? (int64_t{sw} - 1) >> 1 : sd == 2 ? (int64_t{sw} - 1) >> 2
                                                                           : int64_t{sw} - 1;
    for (int32_t i = first_col; i < first_col + n; ++i)
        if (c.columns[i] < 0 || c.columns[i] > last_entry) return IP_FAIL(st, IPS_BAD_PARAMETER);
    for (int32_t j = first_row; j < first_row + m; ++j)
        if (c.rows[j] < 0 || c.rows[j] > (int64_t{sh} - 1) * ss || (ss != 0 && c.rows[j] % ss))
            return IP_FAIL(st, IPS_BAD_PARAMETER);
    const uint8_t* s0 = image_row(src, ss, sd, 0);
    const std::size_t row_bytes = static_cast<std::size_t>((int64_t{n} * sd + 31) / 32 * 4);
    const uint8_t* prev_src = nullptr;
    for (int32_t r = 0; r < m; ++r) {
        const uint8_t* s = s0 + c.rows[first_row + r];
        uint8_t* d = image_row(dst, ds, dd, r);
        if (s == prev_src)
            std::memcpy(d, d - ds, row_bytes);
        else
            sample_row(s, d, c, first_col, n, sd);
        prev_src = s;
        if (sd != 1 && convpipe::ip::state_yield(st)) return IP_FAIL(st, IPS_ABORTED);
    }
    return IPS_OK;
}

IPErrorCode ipRescaleNearest(IPWState* st, const void* src, int32_t sfw, int32_t sfh, int32_t ss,
                             int32_t sd, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                             int32_t dd) {
    if (sd != dd || !depth_ok(sd)) return IP_FAIL(st, IPS_BAD_DEPTH);
    int32_t bytes = 0;
    if (const IPErrorCode rc = ipRescaleContextSize(st, sd, dfw - 64, dfh - 64, &bytes))
        return IP_FAIL(st, rc);
    state_ptr<void> ctx(convpipe::ip::state_malloc(st, AllocSet::general, static_cast<std::size_t>(bytes)),
                        {st, AllocSet::general});
    if (!ctx) return IP_FAIL(st, IPS_NO_MEMORY);
    if (const IPErrorCode rc = ipRescaleInit(st, sfw - 64, sfh - 64, ss, sd, dfw - 64, dfh - 64,
                                             bytes, ctx.get()))
        return IP_FAIL(st, rc);
    if (const IPErrorCode rc = ipRescaleApply(st, src, sfw, sfh, ss, sd, ctx.get(), dst, 0, 0, dfw,
                                              dfh, ds, dd))
        return IP_FAIL(st, rc);
    return IPS_OK;
}

void ipInterpolateRow8(IPWState*, const void* src_row, int32_t ss, void* dst_row, int32_t width,
                       int64_t x0, int64_t Y, int64_t step, const uint16_t* table,
                       const uint8_t* codes) {
    std::vector<ColumnPick> picks;
    walk_columns(picks, width, x0, step, codes);
    const auto* r0 = static_cast<const uint8_t*>(src_row);
    interpolate_row(r0, r0 + ss, static_cast<uint8_t*>(dst_row), width, picks,
                    static_cast<unsigned>((Y >> 8) & 7), table);
}

void ipInterpolateRows8x4(IPWState*, const void* src_row, int32_t ss, void* dst_row,
                          int32_t width, int32_t ds, int64_t x0, int64_t Y, int64_t step,
                          int64_t row_step, const uint16_t* table, const uint8_t* codes) {
    std::vector<ColumnPick> picks;
    walk_columns(picks, width, x0, step, codes);
    const auto* r0 = static_cast<const uint8_t*>(src_row);
    for (int k = 0; k < 4; ++k)
        interpolate_row(r0, r0 + ss, static_cast<uint8_t*>(dst_row) + int64_t{k} * ds, width,
                        picks, static_cast<unsigned>(((Y + k * row_step) >> 8) & 7), table);
}

IPErrorCode ipRescaleGrayBilinear(IPWState* st, const void* src, int32_t sfw, int32_t sfh,
                                  int32_t ss, int32_t sd, void* dst, int32_t dfw, int32_t dfh,
                                  int32_t ds, int32_t dd) {
    return convpipe::ip::rescale_gray_driver(st, src, sfw, sfh, ss, sd, dst, dfw, dfh, ds, dd,
                                             true, convpipe::ip::vector_unit());
}

IPErrorCode ipEnlargeGray8(IPWState* st, const void* src, int32_t sfw, int32_t sfh, int32_t ss,
                           int32_t sd, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                           int32_t dd) {
    if (sd != 8 || dd != 8) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!src || !dst) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t sw = sfw - 64, sh = sfh - 64, dw = dfw - 64, dh = dfh - 64;
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return IPS_OK;
    if (dw < sw || dh < sh || int64_t{dw} > 2 * int64_t{sw} || int64_t{dh} > 2 * int64_t{sh})
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const std::vector<EnlargeStep> cols = enlarge_axis(sw, dw), rows = enlarge_axis(sh, dh);
    std::vector<uint8_t> line(static_cast<std::size_t>(dw));
    // One widened source row; an inserted row is the mean of two widened rows.
    auto widen = [&](int32_t y, uint8_t* out) {
        const uint8_t* r = image_row(src, ss, 8, y);
        for (std::size_t i = 0; i < cols.size(); ++i) {
            const EnlargeStep& c = cols[i];
            const unsigned a = get_byte(r, c.index);
            const unsigned b = c.index + 1 < sw ? get_byte(r, c.index + 1) : a;
            out[i] = static_cast<uint8_t>(c.mean ? (a + b) >> 1 : a);
        }
    };
    std::vector<uint8_t> next(static_cast<std::size_t>(dw));
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const EnlargeStep& r = rows[j];
        widen(r.index, line.data());
        if (r.mean) {
            widen(r.index + 1 < sh ? r.index + 1 : r.index, next.data());
            for (std::size_t i = 0; i < line.size(); ++i)
                line[i] = static_cast<uint8_t>((line[i] + next[i]) >> 1);
        }
        uint8_t* d = image_row(dst, ds, 8, static_cast<int64_t>(j));
        for (int32_t i = 0; i < dw; ++i) put_byte(d, i, line[static_cast<std::size_t>(i)]);
        for (int32_t i = dw; i % 4; ++i) put_byte(d, i, 0);
        if ((j + 1 == rows.size() || !rows[j + 1].mean) && convpipe::ip::state_yield(st))
            return IP_FAIL(st, IPS_ABORTED);
    }
    return IPS_OK;
}

}  // extern "C"
