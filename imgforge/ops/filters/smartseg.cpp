// The segmentation planes operation smartseg: splits a colour image tagged with the
// awBldWin and nonBackgnd families into the planes of a mixed-raster page: a selector (1
// where the foreground shows), an upper plane (foreground colours, each 8 x 8 block's
// background filled with the mean of its foreground) and a lower plane (background colours,
// foreground pixels filled from their background neighbours). Exports the init point
// QEngSmartSeg.
//
// The planes stream: line-window buffers keep what the next chunk still needs, the last 8
// selector lines (a slide buffer), the lines of the upper band not yet complete (a step
// buffer), and the lower lines not yet final with the two lines above the next one (a
// hybrid buffer). A lower line is final once the line below it has arrived; an upper band
// once its 8 lines have. The chunk that completes the image, or is marked last, flushes
// what is held (an incomplete band unfilled, the last lower line as it came).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <string_view>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "qeng_color.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_pbuffer.h"
#include "qeng_state.h"
#include "qeng_tags.h"
#include "toolkit/analysis/tag_family.h"

namespace imgforge::filters {
namespace {

constexpr int band_lines = 8;
constexpr int block_pixels = 8;
// Chroma inside this range is near grey: a filled pixel keeps its own.
constexpr int chroma_low = 118, chroma_high = 138;

// A line-window buffer the record owns.
struct Buffer {
    QEngPB pb{};
    bool made = false;
    Buffer() noexcept = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (made) QEngFreePB(&pb);
    }
};

// Where a tag lies in an input line: the byte of its channel and the bits that carry it.
struct TagPlace {
    std::size_t offset = 0;
    unsigned char mask = 0, value = 0;
    bool carries(unsigned char byte) const { return (byte & mask) == value; }
};

struct SmartSegOp {
    QEngState state;
    QEngChunk in_chunk;
    QEngChunk out_chunk[3];
    QEngChunk* in_list[2];
    QEngChunk* out_list[4];
    opkit::HeaderList headers;
    opkit::OwnedHeader input;  // the template of the output headers

    int width, height, received;
    std::size_t in_line_bytes;
    int lower_at, selector_at, upper_at;  // output index, -1 when not produced
    std::size_t part_bytes[3];            // line bytes of the three image parts
    std::size_t plane_bytes;              // of an upper or lower line
    TagPlace bld_win, non_backgnd;
    bool avx2;  // the vector unit's kernels
    Buffer selector, upper, lower;
};

SmartSegOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<SmartSegOp*>(st)); }

// Each header's dimensions, whatever its sizes.
const opkit::InputRules smartseg_shape = opkit::InputRules().dimensions_text("QEngSmartSeg: Image must be 2 dimentional.", {true, true, 0});

const char* const smartseg_args[] = {"selector:", "upper:", "lower:", "input:h", nullptr};
const char* const smartseg_categories[] = {"segmentor", nullptr};
const int any_depth[] = {-1};

void free_tags(QEngHeaderTags* t) noexcept { QEngReleaseHeaderTags(t); }
using TagSet = opkit::Handle<QEngHeaderTags, free_tags>;

using toolkit::analysis::FamilyNames;

// Selector of one line: foreground where nonBackgnd.yes is and awBldWin.yes is not. The
// places are copied so that the byte stores cannot make them be read again each pixel.
void select_line(const SmartSegOp& op, const unsigned char* in, unsigned char* sel) {
    const TagPlace bw = op.bld_win, nb = op.non_backgnd;
    const unsigned char* bw_at = in + bw.offset;
    const unsigned char* nb_at = in + nb.offset;
    const int w = op.width;
    for (int x = 0; x < w; ++x)
        sel[x] = static_cast<unsigned char>(((bw_at[x] & bw.mask) != bw.value) & ((nb_at[x] & nb.mask) == nb.value));
}

inline __m128i load_rows(const unsigned char* upper, const unsigned char* lower) {
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(upper)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(lower)));
}

__attribute__((target("avx2"))) inline __m256i load32(const unsigned char* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Four blocks of a band with the vector unit: the foreground count and part sums of each
// block are its block rows' byte sums (one SAD lane a block), the background of each block
// row takes the block's means by a blend. `mean` carries the running means.
__attribute__((target("avx2"))) void fill_blocks_avx2(unsigned char* const (&part)[band_lines][3],
                                                      const unsigned char* const (&sel)[band_lines], int x0,
                                                      unsigned (&mean)[3]) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i keep[band_lines];
    __m256i on = zero;
    for (int y = 0; y < band_lines; ++y) {
        const __m256i s = load32(sel[y] + x0);
        on = _mm256_add_epi8(on, s);
        keep[y] = _mm256_sub_epi8(zero, s);
    }
    std::uint64_t m[3][4];  // each block's means, a byte repeated over its row
    if (_mm256_testz_si256(on, on)) {
        for (int p = 0; p < 3; ++p) std::fill(m[p], m[p] + 4, 0x0101010101010101u * mean[p]);
    } else {
        alignas(32) std::uint64_t count[4], sum[3][4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(count), _mm256_sad_epu8(on, zero));
        for (int p = 0; p < 3; ++p) {
            __m256i t = zero;
            for (int y = 0; y < band_lines; ++y)
                t = _mm256_add_epi64(t, _mm256_sad_epu8(_mm256_and_si256(load32(part[y][p] + x0), keep[y]), zero));
            _mm256_store_si256(reinterpret_cast<__m256i*>(sum[p]), t);
        }
        for (int b = 0; b < 4; ++b) {
            if (count[b] != 0)
                for (int p = 0; p < 3; ++p) mean[p] = unsigned(sum[p][b]) / unsigned(count[b]);  // 32-bit division, the quicker
            for (int p = 0; p < 3; ++p) m[p][b] = 0x0101010101010101u * mean[p];
        }
    }
    for (int p = 0; p < 3; ++p) {
        const __m256i fill = _mm256_setr_epi64x(std::int64_t(m[p][0]), std::int64_t(m[p][1]), std::int64_t(m[p][2]),
                                                std::int64_t(m[p][3]));
        for (int y = 0; y < band_lines; ++y) {
            auto* at = reinterpret_cast<__m256i*>(part[y][p] + x0);
            _mm256_storeu_si256(at, _mm256_blendv_epi8(fill, _mm256_loadu_si256(at), keep[y]));
        }
    }
}

// Fills the background of each 8 x 8 block of a band with the mean of its foreground; a
// block without foreground takes the previous block's means, the first 128. The selector
// holds 0 and 1 only: its bytes summed count the foreground, and 0 - sel masks it, so two
// block rows at a time are summed as vectors. Most block rows of a page are all background
// or all foreground: the first are written with the means alone, the second left as they are.
void fill_band(const SmartSegOp& op, unsigned char* band, unsigned char* const* sel_lines) {
    static_assert(block_pixels == sizeof(std::uint64_t), "a block row is one word of selector bytes");
    static_assert(band_lines % 2 == 0, "block rows are summed in pairs");
    constexpr std::uint64_t all_on = 0x0101010101010101u;
    unsigned char* part[band_lines][3];
    const unsigned char* sel[band_lines];
    for (int y = 0; y < band_lines; ++y) {
        sel[y] = sel_lines[y];
        part[y][0] = band + std::size_t(y) * op.plane_bytes;
        part[y][1] = part[y][0] + op.part_bytes[0];
        part[y][2] = part[y][1] + op.part_bytes[1];
    }
    const __m128i zero = _mm_setzero_si128();
    unsigned mean[3] = {128, 128, 128};
    int x0 = 0;
    if (op.avx2)
        for (; x0 + 4 * block_pixels <= op.width; x0 += 4 * block_pixels) fill_blocks_avx2(part, sel, x0, mean);
    for (; x0 + block_pixels <= op.width; x0 += block_pixels) {
        std::uint64_t rows[band_lines];
        std::uint64_t any = 0;
        for (int y = 0; y < band_lines; ++y) any |= rows[y] = load_le64(sel[y] + x0);
        if (any != 0) {
            __m128i count = zero, sum[3] = {zero, zero, zero};
            for (int y = 0; y < band_lines; y += 2) {
                if ((rows[y] | rows[y + 1]) == 0) continue;
                const __m128i on = load_rows(sel[y] + x0, sel[y + 1] + x0);
                const __m128i keep = _mm_sub_epi8(zero, on);
                count = _mm_add_epi64(count, _mm_sad_epu8(on, zero));
                for (int p = 0; p < 3; ++p)
                    sum[p] = _mm_add_epi64(
                        sum[p], _mm_sad_epu8(_mm_and_si128(load_rows(part[y][p] + x0, part[y + 1][p] + x0), keep), zero));
            }
            const auto total = [](__m128i v) {
                return unsigned(_mm_cvtsi128_si32(_mm_add_epi64(v, _mm_unpackhi_epi64(v, v))));
            };
            // A block all foreground has nothing to fill, yet its means carry on.
            const unsigned n = total(count);
            for (int p = 0; p < 3; ++p) mean[p] = total(sum[p]) / n;
            if (n == block_pixels * band_lines) continue;
        }
        for (int y = 0; y < band_lines; ++y) {
            if (rows[y] == all_on) continue;
            const std::uint64_t keep = rows[y] * 0xffu;  // 0xff in each foreground byte
            for (int p = 0; p < 3; ++p) {
                std::uint64_t px = all_on * mean[p];
                if (keep != 0) px = (load_le64(part[y][p] + x0) & keep) | (px & ~keep);
                store_le64(part[y][p] + x0, px);
            }
        }
    }
}

// Truncated quotients by the neighbour counts 1 to 8, as (sum * reciprocal) >> 16: exact for
// every sum below 8 * 256, since the rounding up adds less than 1/8 to the quotient.
constexpr std::uint32_t reciprocal(unsigned n) { return n == 0 ? 0 : (65536u + n - 1) / n; }
constexpr std::uint32_t reciprocals[9] = {reciprocal(0), reciprocal(1), reciprocal(2), reciprocal(3), reciprocal(4),
                                          reciprocal(5), reciprocal(6), reciprocal(7), reciprocal(8)};

constexpr int fill_span = 16;

// What a foreground pixel's mean takes besides its left neighbour, for the pixels of one
// span of the middle line: the count of its neighbours that count, and per part their sum.
// Only the left neighbour can change while the line is filled; everything here is read
// before, and a background pixel to the right is never filled.
struct SpanSums {
    std::uint16_t sum[3][fill_span];
    std::uint8_t count[fill_span];
    std::uint32_t grey;  // bit j: both chroma parts of pixel x0 + j lie in the near-grey range
};

inline bool near_grey(unsigned c) { return c - chroma_low <= unsigned(chroma_high - chroma_low); }

inline __m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Lanes whose chroma sample lies in the near-grey range, as `near_grey` a byte at a time.
inline __m128i chroma_near_grey(__m128i c) {
    const __m128i low = _mm_set1_epi8(char(chroma_low)), high = _mm_set1_epi8(char(chroma_high));
    return _mm_and_si128(_mm_cmpeq_epi8(_mm_max_epu8(c, low), c), _mm_cmpeq_epi8(_mm_min_epu8(c, high), c));
}

// Pixels x0 .. x0 + 15, none on the line's ends: every neighbour is there, and the
// selector's 0 and 1 make the background masks without a compare (sel - 1 is 0xff on
// background).
void span_sums_inside(const std::size_t (&at)[3], const unsigned char* above, const unsigned char* mid,
                      const unsigned char* below, const unsigned char* sel_mid, const unsigned char* sel_below, int x0,
                      std::uint32_t on, SpanSums& s) {
    static_assert(fill_span == sizeof(__m128i), "a span is one vector of bytes");
    s.grey = std::uint32_t(_mm_movemask_epi8(
        _mm_and_si128(chroma_near_grey(load16(mid + at[1] + x0)), chroma_near_grey(load16(mid + at[2] + x0)))));
    const __m128i one = _mm_set1_epi8(1), zero = _mm_setzero_si128();
    const __m128i bl = load16(sel_below + x0 - 1), bc = load16(sel_below + x0), br = load16(sel_below + x0 + 1);
    const __m128i mr = load16(sel_mid + x0 + 1);
    const __m128i counted = _mm_add_epi8(_mm_add_epi8(bl, bc), _mm_add_epi8(br, mr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s.count), _mm_sub_epi8(_mm_set1_epi8(8), counted));
    const __m128i kl = _mm_sub_epi8(bl, one), kc = _mm_sub_epi8(bc, one), kr = _mm_sub_epi8(br, one);
    const __m128i km = _mm_sub_epi8(mr, one);
    // The chroma sums only where some foreground pixel is far from grey.
    const int parts = (on & ~s.grey) != 0 ? 3 : 1;
    for (int p = 0; p < parts; ++p) {
        const unsigned char *u = above + at[p] + x0, *m = mid + at[p] + x0, *d = below + at[p] + x0;
        const __m128i t[7] = {load16(u - 1),
                              load16(u),
                              load16(u + 1),
                              _mm_and_si128(load16(d - 1), kl),
                              _mm_and_si128(load16(d), kc),
                              _mm_and_si128(load16(d + 1), kr),
                              _mm_and_si128(load16(m + 1), km)};
        __m128i lo = zero, hi = zero;
        for (const __m128i& v : t) {
            lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(v, zero));
            hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(v, zero));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.sum[p]), lo);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(s.sum[p] + 8), hi);
    }
}

// The same for pixels x0 .. x1 - 1 of any place: x = 0 has no left or upper-left
// neighbours, x = width - 1 none to the right.
void span_sums_edge(const std::size_t (&at)[3], const unsigned char* above, const unsigned char* mid,
                    const unsigned char* below, const unsigned char* sel_mid, const unsigned char* sel_below, int w,
                    int x0, int x1, SpanSums& s) {
    s.grey = 0;
    for (int x = x0; x < x1; ++x) {
        const int j = x - x0, lo = std::max(x - 1, 0), hi = std::min(x + 1, w - 1);
        const bool right = x < w - 1 && sel_mid[x + 1] == 0;
        unsigned count = unsigned(hi - lo + 1) + (x > 0 ? 1u : 0u) + (right ? 1u : 0u);
        for (int k = lo; k <= hi; ++k) count += sel_below[k] == 0 ? 1u : 0u;
        s.count[j] = static_cast<std::uint8_t>(count);
        if (near_grey(mid[at[1] + std::size_t(x)]) && near_grey(mid[at[2] + std::size_t(x)])) s.grey |= 1u << j;
        for (int p = 0; p < 3; ++p) {
            const unsigned char *u = above + at[p], *m = mid + at[p], *d = below + at[p];
            unsigned sum = right ? m[x + 1] : 0u;
            for (int k = lo; k <= hi; ++k) sum += u[k] + (sel_below[k] == 0 ? d[k] : 0u);
            s.sum[p][j] = static_cast<std::uint16_t>(sum);
        }
    }
}

__attribute__((target("avx2"))) inline __m256i wide(__m128i v) { return _mm256_cvtepu8_epi16(v); }

// 16-bit lane j of the result is lane j - 1 of v, lane 0 is 0.
__attribute__((target("avx2"))) inline __m256i left_of(__m256i v) {
    return _mm256_alignr_epi8(v, _mm256_permute2x128_si256(v, v, 0x08), 14);
}

// One pass of the fill: where `fill` is set, the quotient of the sum and the left neighbour
// taken from v (the sum holds the pixel left of the span in lane 0); elsewhere the value as
// it was.
__attribute__((target("avx2"))) inline __m256i refill(__m256i v, __m256i was, __m256i sum, __m256i by, __m256i fill) {
    return _mm256_blendv_epi8(was, _mm256_mulhi_epu16(_mm256_add_epi16(sum, left_of(v)), by), fill);
}

// The vector unit's form of an inside span, in 16-bit lanes. A foreground pixel's value
// depends on its left neighbour's new value, a chain through each run of foreground. The
// fill as a whole is a map of the span's values that takes each pixel's left neighbour from
// its argument: the result is the one set of values that map keeps, since the pixel left
// of the span (`edge` on entry) is final and each pixel then follows from the one before.
// So the map is applied until nothing changes, starting from the line above's values as
// the guess for a run's filled left neighbours; each pass fixes at least one more pixel of
// every run and the quotients by 4 to 8 shrink what is still off, so a few passes do.
// `edge` holds pixel x0 + 15's final values on return.
template <int parts>
__attribute__((target("avx2"))) void fill_span_parts(const std::size_t (&at)[3], const unsigned char* above,
                                                    unsigned char* mid, const unsigned char* below,
                                                    const unsigned char* sel_mid, const unsigned char* sel_below,
                                                    int x0, __m128i fg, unsigned (&edge)[3]) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i bl = load16(sel_below + x0 - 1), bc = load16(sel_below + x0), br = load16(sel_below + x0 + 1);
    const __m128i mr = load16(sel_mid + x0 + 1);
    // k of the four optional neighbours are foreground: the count is 8 - k, and its
    // reciprocal is the 16-bit entry k of the table (bytes 2k and 2k + 1).
    const __m256i k = wide(_mm_add_epi8(_mm_add_epi8(bl, bc), _mm_add_epi8(br, mr)));
    const __m256i entry = _mm256_add_epi16(_mm256_mullo_epi16(k, _mm256_set1_epi16(0x0202)), _mm256_set1_epi16(0x0100));
    const __m256i table = _mm256_setr_epi16(short(reciprocals[8]), short(reciprocals[7]), short(reciprocals[6]),
                                            short(reciprocals[5]), short(reciprocals[4]), 0, 0, 0,
                                            short(reciprocals[8]), short(reciprocals[7]), short(reciprocals[6]),
                                            short(reciprocals[5]), short(reciprocals[4]), 0, 0, 0);
    const __m256i by = _mm256_shuffle_epi8(table, entry);
    const __m128i kl = _mm_sub_epi8(bl, one), kc = _mm_sub_epi8(bc, one), kr = _mm_sub_epi8(br, one);
    const __m128i km = _mm_sub_epi8(mr, one);
    const __m128i chain = _mm_and_si128(fg, _mm_slli_si128(fg, 1));  // foreground, and so is its left
    unsigned char* const m[3] = {mid + x0, mid + at[1] + x0, mid + at[2] + x0};
    const __m128i old[3] = {load16(m[0]), load16(m[1]), load16(m[2])};
    const __m128i grey = _mm_and_si128(chroma_near_grey(old[1]), chroma_near_grey(old[2]));
    const __m128i far_fg = _mm_andnot_si128(grey, fg);
    const __m256i guess = _mm256_cvtepi8_epi16(chain);
    const __m256i fill[3] = {_mm256_cvtepi8_epi16(fg), _mm256_cvtepi8_epi16(far_fg), _mm256_cvtepi8_epi16(far_fg)};
    __m256i sum[3], was[3], v[3];
    for (int p = 0; p < parts; ++p) {
        const unsigned char *u = above + at[p] + x0, *d = below + at[p] + x0;
        const __m256i up_left = wide(load16(u - 1));
        sum[p] = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_add_epi16(up_left, wide(load16(u))),
                             _mm256_add_epi16(wide(load16(u + 1)), wide(_mm_and_si128(load16(m[p] + 1), km)))),
            _mm256_add_epi16(_mm256_add_epi16(wide(_mm_and_si128(load16(d - 1), kl)), wide(_mm_and_si128(load16(d), kc))),
                             _mm256_add_epi16(wide(_mm_and_si128(load16(d + 1), kr)),
                                              _mm256_zextsi128_si256(_mm_cvtsi32_si128(int(edge[p]))))));
        was[p] = wide(old[p]);
        const __m256i left = _mm256_blendv_epi8(left_of(was[p]), up_left, guess);
        v[p] = _mm256_blendv_epi8(was[p], _mm256_mulhi_epu16(_mm256_add_epi16(sum[p], left), by), fill[p]);
    }
    if (!_mm_testz_si128(chain, chain)) {
        // Most spans settle within two passes: those run without a test, whose outcome a
        // branch could not foretell; passes then go on until one changes nothing.
        for (int n = 0; n < 2; ++n)
            for (int p = 0; p < parts; ++p) v[p] = refill(v[p], was[p], sum[p], by, fill[p]);
        for (bool moved = true; moved;) {
            __m256i same = _mm256_set1_epi8(-1);
            for (int p = 0; p < parts; ++p) {
                const __m256i next = refill(v[p], was[p], sum[p], by, fill[p]);
                same = _mm256_and_si256(same, _mm256_cmpeq_epi16(next, v[p]));
                v[p] = next;
            }
            moved = _mm256_movemask_epi8(same) != -1;
        }
    }
    for (int p = 0; p < parts; ++p) {
        const __m128i done = _mm_packus_epi16(_mm256_castsi256_si128(v[p]), _mm256_extracti128_si256(v[p], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m[p]), done);
        edge[p] = unsigned(_mm_extract_epi8(done, fill_span - 1));
    }
    for (int p = parts; p < 3; ++p) edge[p] = unsigned(_mm_extract_epi8(old[p], fill_span - 1));
}

__attribute__((target("avx2"))) void fill_span_avx2(const std::size_t (&at)[3], const unsigned char* above,
                                                    unsigned char* mid, const unsigned char* below,
                                                    const unsigned char* sel_mid, const unsigned char* sel_below,
                                                    int x0, int from, unsigned (&edge)[3]) {
    // The chroma parts only where some foreground pixel is far from grey; the kernel for
    // each count of parts keeps its vectors in registers.
    // Lanes below `from` are final already: not foreground to fill.
    const __m128i lane = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i fg = _mm_andnot_si128(_mm_cmpgt_epi8(_mm_set1_epi8(char(from)), lane),
                                        _mm_sub_epi8(_mm_setzero_si128(), load16(sel_mid + x0)));
    const __m128i grey = _mm_and_si128(chroma_near_grey(load16(mid + at[1] + x0)), chroma_near_grey(load16(mid + at[2] + x0)));
    if (_mm_testz_si128(fg, _mm_xor_si128(grey, _mm_set1_epi8(-1))))
        fill_span_parts<1>(at, above, mid, below, sel_mid, sel_below, x0, fg, edge);
    else
        fill_span_parts<3>(at, above, mid, below, sel_mid, sel_below, x0, fg, edge);
}

// Fills the foreground pixels of the middle line from the background around them: the line
// above (already filled), the pixel to the left (just filled), and the background pixels to
// the right and below, left to right. Spans without foreground are passed over; in the
// others the sums that do not depend on the fill are taken for the whole span at once, and
// only the left neighbour's part is added pixel by pixel, from the selector's bits.
// One pixel of the middle line, at either end of it.
void fill_end(const std::size_t (&at)[3], const unsigned char* above, unsigned char* mid, const unsigned char* below,
              const unsigned char* sel_mid, const unsigned char* sel_below, int w, int x) {
    if (sel_mid[x] == 0) return;
    SpanSums s;
    span_sums_edge(at, above, mid, below, sel_mid, sel_below, w, x, x + 1, s);
    const std::uint32_t by = reciprocals[s.count[0]];
    for (int p = 0; p < ((s.grey & 1u) != 0 ? 1 : 3); ++p) {
        unsigned char* m = mid + at[p];
        m[x] = static_cast<unsigned char>(((s.sum[p][0] + (x > 0 ? m[x - 1] : 0u)) * by) >> 16);
    }
}

// The vector unit's fill of the middle line: its ends pixel by pixel, the pixels between
// them in spans, the last span ending at the last pixel but one and starting where the
// spans before stopped.
void fill_middle_avx2(const std::size_t (&at)[3], const unsigned char* above, unsigned char* mid,
                      const unsigned char* below, const unsigned char* sel_mid, const unsigned char* sel_below, int w) {
    fill_end(at, above, mid, below, sel_mid, sel_below, w, 0);
    unsigned edge[3];
    int edge_at = -1;  // the span whose left neighbour `edge` holds
    const auto span = [&](int x0, int from) {
        if (edge_at != x0)
            for (int p = 0; p < 3; ++p) edge[p] = mid[at[p] + std::size_t(x0) - 1];
        fill_span_avx2(at, above, mid, below, sel_mid, sel_below, x0, from, edge);
        edge_at = x0 + fill_span;
    };
    int x0 = 1;
    for (; x0 + fill_span <= w - 1; x0 += fill_span)
        if ((load_le64(sel_mid + x0) | load_le64(sel_mid + x0 + 8)) != 0) span(x0, 0);
    if (x0 < w - 1 && std::any_of(sel_mid + x0, sel_mid + w - 1, [](unsigned char c) { return c != 0; }))
        span(w - 1 - fill_span, x0 - (w - 1 - fill_span));
    fill_end(at, above, mid, below, sel_mid, sel_below, w, w - 1);
}

void fill_middle(const SmartSegOp& op, const unsigned char* above, unsigned char* mid, const unsigned char* below,
                 const unsigned char* sel_mid, const unsigned char* sel_below) {
    const int w = op.width;
    const std::size_t at[3] = {0, op.part_bytes[0], op.part_bytes[0] + op.part_bytes[1]};
    if (op.avx2 && w >= fill_span + 2) return fill_middle_avx2(at, above, mid, below, sel_mid, sel_below, w);
    unsigned char* const m1 = mid + at[1];
    unsigned char* const m2 = mid + at[2];
    SpanSums s;
    int last = -2;
    unsigned left[3] = {0, 0, 0};
    for (int x0 = 0; x0 < w; x0 += fill_span) {
        const int x1 = std::min(x0 + fill_span, w);
        std::uint32_t on = 0;  // bit j: pixel x0 + j is foreground
        if (x1 - x0 == fill_span) {
            const std::uint64_t a = load_le64(sel_mid + x0), b = load_le64(sel_mid + x0 + 8);
            if ((a | b) == 0) continue;
            // One bit a byte: bit 8k of each word gathered into bit k.
            constexpr std::uint64_t gather = 0x0102040810204080u;
            on = std::uint32_t(((a * gather) >> 56) & 0xff) | std::uint32_t(((b * gather) >> 56) & 0xff) << 8;
        } else {
            for (int x = x0; x < x1; ++x) on |= std::uint32_t(sel_mid[x] != 0) << (x - x0);
            if (on == 0) continue;
        }
        if (x0 > 0 && x0 + fill_span < w)
            span_sums_inside(at, above, mid, below, sel_mid, sel_below, x0, on, s);
        else
            span_sums_edge(at, above, mid, below, sel_mid, sel_below, w, x0, x1, s);
        for (; on != 0; on &= on - 1) {
            const int j = __builtin_ctz(on), x = x0 + j;
            // The left neighbour: just filled and still held when it is the last pixel done,
            // else as the line has it (none at x = 0).
            if (x != last + 1) {
                left[0] = x > 0 ? mid[x - 1] : 0u;
                left[1] = x > 0 ? m1[x - 1] : 0u;
                left[2] = x > 0 ? m2[x - 1] : 0u;
            }
            last = x;
            const std::uint32_t by = reciprocals[s.count[j]];
            mid[x] = static_cast<unsigned char>(left[0] = ((s.sum[0][j] + left[0]) * by) >> 16);
            // Chroma is filled only where it is far from grey.
            if ((s.grey >> j & 1u) == 0) {
                m1[x] = static_cast<unsigned char>(left[1] = ((s.sum[1][j] + left[1]) * by) >> 16);
                m2[x] = static_cast<unsigned char>(left[2] = ((s.sum[2][j] + left[2]) * by) >> 16);
            } else {
                left[1] = m1[x];
                left[2] = m2[x];
            }
        }
    }
}

// Starts a step or hybrid buffer over at its storage start when the next lines would not
// fit after its write position, putting back the few lines it holds (the last `held` before
// the write position: up to 7 of an upper band, the 2 lower lines above the next). The
// buffer would pack them itself, but it counts each packing and doubles on the eleventh, so
// one page streamed through would leave a storage of a tenth of the page, written once per
// line and never again in cache; restarted, the storage stays a few chunks long and warm.
// Storage too small for the held lines and the chunk is left to the get, which grows it.
bool restart(QEngPB& pb, int32_t line_bytes, int32_t lines, int32_t held) {
    const std::int64_t b = line_bytes;
    if (std::int64_t(pb.size) - pb.used >= b * lines || b * (std::int64_t(held) + lines) > pb.size) return true;
    const unsigned char* from = pb.writePos - std::size_t(b * held);
    const int32_t kept = pb.keptCount;
    pb.reset(&pb);
    if (pb.get(&pb, line_bytes, held) != 1) return false;
    std::memmove(pb.writePos, from, std::size_t(b * held));
    return pb.update(&pb, line_bytes, kept) == 1;
}

int process(QEngState* st) {
    SmartSegOp& op = op_of(st);
    for (int k = 0; k < 3; ++k) op.out_chunk[k] = QEngChunk{};
    void* data = nullptr;
    int bytes = 0, lines = 0;
    if (QEngGetChunk(st->inChunks, 0, &data, &bytes, &lines) != 1 || lines < 0 ||
        (lines > 0 && (data == nullptr || std::uint64_t(bytes) < std::uint64_t(lines) * op.in_line_bytes)))
        return fail(st, msg::chunks, 0, "QEngSmartSeg:  Error getting input image chunk.");
    const bool marked_last = (op.in_chunk.flags & QENG_CHUNK_LAST) != 0;
    const auto* in = static_cast<const unsigned char*>(data);
    const int32_t w = op.width;
    const auto pb_bytes = int32_t(op.plane_bytes);
    QEngPB& sp = op.selector.pb;
    QEngPB& up = op.upper.pb;
    QEngPB& lp = op.lower.pb;
    const bool with_upper = op.upper_at >= 0, with_lower = op.lower_at >= 0;
    if ((with_lower && !restart(lp, pb_bytes, lines, std::max(lp.validCount, lp.keptCount))) ||
        (with_upper && !restart(up, pb_bytes, lines, up.keptCount)))
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal lower plane buffers.");
    if (sp.get(&sp, w, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal selector buffers.");
    if (with_lower && lp.get(&lp, pb_bytes, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal lower plane buffers.");
    if (with_upper && up.get(&up, pb_bytes, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error getting internal upper plane buffers.");

    // The eight selector lines of the band being gathered, oldest first, and the selector of
    // the lower lines above and in the middle.
    unsigned char* band_sel[band_lines];
    std::copy(sp.lines, sp.lines + band_lines, band_sel);
    int band_count = up.keptCount;
    unsigned char* band_start = up.keptStart;
    int bands = 0;
    unsigned char* above = with_lower ? lp.lines[0] : nullptr;
    unsigned char* middle = with_lower ? lp.lines[1] : nullptr;
    const unsigned char* sel_above = sp.lines[band_lines - 2];
    const unsigned char* sel_middle = sp.lines[band_lines - 1];
    int processed = 0;
    for (int i = 0; i < lines; ++i) {
        const unsigned char* line = in + std::size_t(i) * op.in_line_bytes;
        unsigned char* sel = sp.writePos + std::size_t(i) * std::size_t(w);
        // The next line's parts are read far apart (tags first, then the image parts), more
        // streams than the hardware follows: ask for it while this one is worked on.
        if (i + 1 < lines)
            for (std::size_t k = 0; k < op.in_line_bytes; k += 64)
                _mm_prefetch(reinterpret_cast<const char*>(line + op.in_line_bytes + k), _MM_HINT_T0);
        select_line(op, line, sel);
        if (with_upper) {
            std::move(band_sel + 1, band_sel + band_lines, band_sel);
            band_sel[band_lines - 1] = sel;
            std::memcpy(up.writePos + std::size_t(i) * op.plane_bytes, line, op.plane_bytes);
            if (++band_count == band_lines) {
                fill_band(op, band_start, band_sel);
                band_start += std::size_t(band_lines) * op.plane_bytes;
                band_count = 0;
                ++bands;
            }
        }
        if (with_lower) {
            unsigned char* below = lp.writePos + std::size_t(i) * op.plane_bytes;
            std::memcpy(below, line, op.plane_bytes);
            if (sel_above != nullptr && above != nullptr) {
                fill_middle(op, above, middle, below, sel_middle, sel);
                ++processed;
            }
            above = middle;
            middle = below;
            sel_above = sel_middle;
            sel_middle = sel;
        }
    }
    op.received += lines;
    const bool flush = op.received >= op.height || marked_last;
    const int out_flags = flush ? QENG_CHUNK_LAST : 0;

    if (op.selector_at >= 0) {
        QEngChunk& c = op.out_chunk[op.selector_at];
        c.data = sp.writePos;
        c.bytes = lines * w;
        c.lines = lines;
        c.flags = out_flags;
    }
    if (sp.update(&sp, w, lines) != 1)
        return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal selector buffers.");
    if (with_lower) {
        const int emit = flush ? lp.keptCount + lines : processed;
        QEngChunk& c = op.out_chunk[op.lower_at];
        c.data = emit > 0 ? lp.keptStart : nullptr;
        c.bytes = emit * pb_bytes;
        c.lines = emit;
        c.flags = out_flags;
        if (lp.update(&lp, pb_bytes, flush ? 0 : lp.keptCount + lines - processed) != 1)
            return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal lower buffers.");
    }
    if (with_upper) {
        const int emit = flush ? up.keptCount + lines : band_lines * bands;
        QEngChunk& c = op.out_chunk[op.upper_at];
        c.data = emit > 0 ? up.keptStart : nullptr;
        c.bytes = emit * pb_bytes;
        c.lines = emit;
        c.flags = out_flags;
        if (up.update(&up, pb_bytes, flush ? 0 : up.keptCount + lines - band_lines * bands) != 1)
            return fail(st, msg::allocation, 0, "QEngSmartSeg:  Error updating internal upper buffers.");
    }
    if (flush) {
        // A further image starts afresh; the lines handed out stay where they are until the
        // next call.
        op.received = 0;
        sp.reset(&sp);
        if (with_upper) up.reset(&up);
        if (with_lower) lp.reset(&lp);
    }
    return 1;
}

// The output header of a plane: the input's without its header text, and so without tags.
QEngHeaderStruct* plane_header(SmartSegOp& op, bool selector) {
    const QEngHeaderStruct& in = *op.input;
    QEngHeaderStruct* h = in.copy(&in);
    if (h == nullptr) return nullptr;
    if (h->rest != nullptr) QEHdrFree(h->rest);
    h->rest = nullptr;
    const unsigned keep = selector ? 1 : in.imageParts;
    h->maskParts = 0;
    h->extraParts = 0;
    h->imageParts = keep;
    for (unsigned p = keep; p < QENG_HDR_MAX_PARTS; ++p) h->bitsPerSample[p] = h->bytesPerLine[p] = 0;
    if (selector) {
        h->bitsPerSample[0] = 8;
        h->bytesPerLine[0] = std::uint32_t(op.width);
        h->alignment = 0;
        h->photometry = QENG_COLOR_GRAY_LINEAR;
    }
    opkit::size_chunks(*h, in, op.in_line_bytes, selector ? std::uint64_t(op.width) : op.plane_bytes);
    return h;
}

enum class Placed { found, absent, unusable, no_memory };

// Finds where family.yes lies in an input line: unusable when it lies in no 8-bit part that
// holds a byte a pixel.
Placed place_tag(const QEngHeaderStruct& in, const char* family, TagPlace& place) {
    int channel = -1, start = -1, width = -1, value = -1;
    QEngGetOmegaTagUsage(in.rest, family, "yes", &channel, &start, &width, &value);
    // The header places it, yet it could not be read: memory ran out.
    if (channel < 0) return QEngOmegeGetHeaderTagUse(in.rest, family, "yes") != nullptr ? Placed::no_memory : Placed::absent;
    if (std::uint32_t(channel) >= in.extraParts) return Placed::unusable;
    const std::uint32_t part = in.imageParts + in.maskParts + std::uint32_t(channel);
    if (part >= QENG_HDR_MAX_PARTS || in.bitsPerSample[part] != 8 || in.bytesPerLine[part] < in.dims[0])
        return Placed::unusable;
    unsigned char keep = 0;
    QEngTagNameToMaskID(in.rest, family, "yes", &keep, &place.value);
    place.mask = static_cast<unsigned char>(~keep);
    if (place.value == 0) return Placed::no_memory;  // a placed tag's value is never 0
    place.offset = static_cast<std::size_t>(opkit::bytes_before(in, part));
    return Placed::found;
}

int init(SmartSegOp& op, QEngArgv argv) {
    QEngState* st = &op.state;
    op.in_list[0] = &op.in_chunk;
    st->inChunks = op.in_list;
    op.lower_at = op.selector_at = op.upper_at = -1;
    op.avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    int want_selector = 0, want_upper = 0, want_lower = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, smartseg_args, {{&want_selector}, {&want_upper}, {&want_lower}, {&has_input, &input}}) !=
        1)
        return fail(st, msg::arguments, -1, "QEngSmartSeg:  Error parsing arguments.");
    if (!want_selector && !want_upper && !want_lower) want_selector = want_upper = want_lower = 1;
    int outputs = 0;
    if (want_lower) op.lower_at = outputs++;
    if (want_selector) op.selector_at = outputs++;
    if (want_upper) op.upper_at = outputs++;

    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr) return fail(st, msg::headers, -1, "QEngSmartSeg:  Requires exactly 1 input header.");
    int count = 0;
    bool refused = false;
    for (; list[count] != nullptr; ++count) {
        const QEngHeaderStruct& h = *list[count];
        opkit::Layout seen;
        if (opkit::accept(st, nullptr, h, smartseg_shape, seen) != 1) refused = true;
        if (h.interleave != QENG_INTERLEAVE_SCANLINE && h.imageParts + h.maskParts + h.extraParts > 1)
            refused = fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be scanline interleave.") != 0;
        if (h.compression != 0)
            refused = fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be uncompressed data.") != 0;
    }
    if (count != 1) return fail(st, msg::headers, -1, "QEngSmartSeg:  Expected 1 headers but got %d.", count);
    if (refused) return -1;
    const QEngHeaderStruct& in = *list[0];
    const std::uint32_t parts = in.imageParts + in.maskParts + in.extraParts;
    if (parts > QENG_HDR_MAX_PARTS || in.dims[0] == 0 || in.dims[0] > 0x7fffffffu || in.dims[1] > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "QEngSmartSeg: Image must be 2 dimentional.");
    op.width = int(in.dims[0]);
    op.height = int(in.dims[1]);
    op.received = 0;
    const std::uint64_t line_bytes = opkit::bytes_before(in, parts);
    if (line_bytes > 0x7fffffffu) return fail(st, msg::input_format, -1, "QEngSmartSeg: Image lines are too long.");
    op.in_line_bytes = std::size_t(line_bytes);

    if (in.copy == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error making copy of input header.");
    op.input.reset(in.copy(&in));
    if (!op.input) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error making copy of input header.");
    op.out_list[outputs] = nullptr;
    for (int k = 0; k < outputs; ++k) op.out_list[k] = &op.out_chunk[k];
    st->outChunks = op.out_list;
    if (!op.headers.make(unsigned(outputs)))
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error creating output headers.");
    st->outHeaders = op.headers.get();

    // Tags. The services give no set both for a header without tags and when memory runs
    // out: a header that places either family tells them apart.
    const bool places = QEngOmegeGetHeaderTagUse(in.rest, "nonBackgnd", "yes") != nullptr ||
                        QEngOmegeGetHeaderTagUse(in.rest, "awBldWin", "yes") != nullptr;
    TagSet set;
    set.reset(QEngGetHeaderTags(in.rest, nullptr));
    if (!set && places) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (!set)
        return fail(st, msg::input_format, -1,
                    "QEngSmartSeg:  Image must contain Omega Tags. Error creating Omega \t\tStructure.");
    FamilyNames names;
    const int families = names.count = QEngGetOmegaTagFamily(set.get(), names.slot, FamilyNames::most);
    if (families <= 0 && places) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    // Fewer names than families, or a name missing: a copy ran out of memory.
    if (!names.whole() || families < std::min(QEngGetOmegaTagFamily(set.get(), nullptr, 0), FamilyNames::most)) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (families <= 0)
        return fail(st, msg::input_format, -1, "QEngSmartSeg:  Image must contain Omega Tags. No tag families found.");
    Placed bld_win = Placed::absent, non_backgnd = Placed::absent;
    if (names.has("awBldWin")) bld_win = place_tag(in, "awBldWin", op.bld_win);
    if (names.has("nonBackgnd")) non_backgnd = place_tag(in, "nonBackgnd", op.non_backgnd);
    if (bld_win == Placed::no_memory || non_backgnd == Placed::no_memory)
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error reading the Omega Tags.");
    if (bld_win != Placed::found || non_backgnd != Placed::found)
        return fail(st, msg::input_format, -1,
                    "QEngSmartSeg: Missing Omega Tag families \t\t\t(need awBldWin and nonBackgnd).");

    // The upper and lower planes are colour planes of three 8-bit parts; the lower fill
    // looks one pixel to each side.
    if (want_upper || want_lower) {
        bool three = in.imageParts == 3;
        for (unsigned p = 0; three && p < 3; ++p) three = in.bitsPerSample[p] == 8 && in.bytesPerLine[p] >= in.dims[0];
        if (!three)
            return fail(st, msg::input_format, -1,
                        "QEngSmartSeg: Upper and lower planes need three 8-bit image parts.");
        if (want_lower && op.width < 3)
            return fail(st, msg::input_format, -1, "QEngSmartSeg: Lower plane needs an image at least 3 pixels wide.");
        for (unsigned p = 0; p < 3; ++p) op.part_bytes[p] = in.bytesPerLine[p];
        op.plane_bytes = static_cast<std::size_t>(opkit::bytes_before(in, 3));
    }

    // The buffers' first storage: 16 selector lines, 10 plane lines; they grow as chunks ask.
    const auto storage = [](std::size_t line, int lines) { return checked_size(line, std::uint64_t(lines), 0, 0x7fffffffu); };
    const auto sel_size = storage(std::size_t(op.width), 16);
    const auto plane_size = storage(op.plane_bytes, 10);
    if (!sel_size || !plane_size) return fail(st, msg::input_format, -1, "QEngSmartSeg: Image lines are too long.");
    op.selector.made = true;
    if (QEngInitSlidePB(&op.selector.pb, nullptr, int32_t(*sel_size), band_lines, 1) != 1)
        return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing selector plane header.");
    if (want_selector) {
        QEngHeaderStruct* h = plane_header(op, true);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing selector plane header.");
        op.headers.put(unsigned(op.selector_at), h);
    }
    if (want_upper) {
        QEngHeaderStruct* h = plane_header(op, false);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing upper plane header.");
        op.headers.put(unsigned(op.upper_at), h);
        op.upper.made = true;
        if (QEngInitStepPB(&op.upper.pb, nullptr, int32_t(*plane_size), 1) != 1)
            return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing upper plane header.");
    }
    if (want_lower) {
        QEngHeaderStruct* h = plane_header(op, false);
        if (h == nullptr) return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing lower plane header.");
        op.headers.put(unsigned(op.lower_at), h);
        op.lower.made = true;
        if (QEngInitHybridPB(&op.lower.pb, nullptr, int32_t(*plane_size), 2, 1) != 1)
            return fail(st, msg::allocation, -1, "QEngSmartSeg:  Error initializing lower plane header.");
    }
    return 1;
}

}  // namespace
}  // namespace imgforge::filters

extern "C" IMGFORGE_API int QEngSmartSeg(QEngArgv argv, QEngState** state) {
    using imgforge::filters::SmartSegOp;
    return imgforge::opkit::run_plain_op<SmartSegOp>(state, "QEngSmartSeg", imgforge::filters::process,
                                                     [&](SmartSegOp& op) { return imgforge::filters::init(op, argv); });
}

namespace imgforge::filters {
extern const QEngFuncDesc smartseg_descriptor =
    opkit::Describe("smartseg", "QEngSmartSeg", QEngSmartSeg)
        .args(smartseg_args)
        .interleaves(QENG_DESC_SCANLINE)
        .bit_depths(any_depth)
        .outputs(-1)
        .about("creates MRC image planes from a  image with Segmentation tags", "file://${QE_RELEASE}/doc/xml/qeng/smartseg.xml")
        .categories(smartseg_categories);
}  // namespace imgforge::filters
