// Binary dilation and erosion of 1-bit images by a structuring element: bindilate (hits
// only) and binerode (hits, misses and don't-care positions, a hit-and-miss erosion).
// Exports the init points QEngBinDilate and QEngBinErode.
//
// Both work on black as the foreground whatever the photometry, apply the element as
// written (the output at (x, y) gathers the input at (x + k - cx, y + j - cy), no
// mirroring) and count every pixel outside the image, above and below it too, as
// background: a hit there fails an erosion and a miss there passes. Parts other than the
// image part, frame columns and frame lines of a "pixr" raster pass unchanged.
//
// Lines are held in 64-bit words, the first pixel in the most significant bit, 1 for
// foreground, with zero guard words on both sides as wide as the element reaches, so a
// shifted OR or AND of a whole line needs no edge cases: what a shift brings in from
// beyond the line is background. Every input line is turned into that form once, into a
// ring of as many slots as the element has rows. An element whose rows are all alike
// (every rectangle, every line element) is applied in two passes: each line's row result
// once, kept in the ring beside the line, then one word-wise OR or AND down the rows; any
// other element folds all its rows' positions straight into the output line. Positions
// fold word by word (four words a step on AVX2), up to four in a pass; a long row of hits
// doubles runs of pixels instead, in about log2 of its width passes. Where such an
// element's positions share few shifts (a 3 x 3 hit-and-miss element has two), each line
// is shifted by each of them once, into copies beside it in the ring, and the positions
// fold those copies' whole words.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ipshared/i_vector.h"
#include "ops/tone/binmorph.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_BINMORPH_X86 1
#define IMGF_AVX2 __attribute__((target("avx2")))
#else
#define IMGF_BINMORPH_X86 0
#endif

extern "C" IMGFORGE_API int QEngBinDilate(QEngArgv argv, QEngState** state);
extern "C" IMGFORGE_API int QEngBinErode(QEngArgv argv, QEngState** state);

namespace imgforge::tone {
namespace {

constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;
using Word = std::uint64_t;
constexpr unsigned word_bits = 64;

// A structuring element as its text gives it: row-major values 1 (hit), 0 (miss) and -1
// (don't care).
struct Element {
    int width = 0, height = 0;
    std::vector<int> values;
};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The text's lines: a line feed ends one, carriage returns are dropped. A long line stays
// whole: cut into pieces of a fixed size, a piece could end inside a value ("-" and "1").
std::vector<std::string> element_lines(const std::string& text) {
    std::vector<std::string> lines(1);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') lines.emplace_back();
        else lines.back() += c;
    }
    return lines;
}

// A decimal integer with an optional sign at text[at]: its value (saturated far past any
// element's use) and the place after it; false without a digit.
bool read_integer(const std::string& text, std::size_t& at, long long& value) {
    std::size_t i = at;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t digits = i;
    long long v = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        if (v < (1LL << 40)) v = v * 10 + (text[i] - '0');
        ++i;
    }
    if (i == digits) return false;
    value = negative ? -v : v;
    at = i;
    return true;
}

// Reads an element text; "" on success, else the message (with its code prefix).
std::string parse_element(const std::string& text, Element& se) {
    const std::vector<std::string> lines = element_lines(text);
    std::size_t li = 0, at = 0;
    auto skip_blanks = [&] {
        while (at < lines[li].size() && blank(lines[li][at])) ++at;
    };
    for (;; ++li) {
        if (li == lines.size()) return msg_text(msg::processing, "Missing structuring element data.");
        at = 0;
        skip_blanks();
        if (at < lines[li].size()) break;
    }
    const std::string& first = lines[li];
    long long w = 0, h = 0;
    if (!read_integer(first, at, w) || at >= first.size() || !blank(first[at]))
        return msg_text(msg::processing, "Error parsing structuring element width.");
    skip_blanks();
    if (!read_integer(first, at, h) || (at < first.size() && !blank(first[at])))
        return msg_text(msg::processing, "Error parsing structuring element height.");
    // Negative sizes whose product is positive would pass a test of the product alone.
    if (w < 1 || h < 1) return msg_text(msg::io, "Structuring element size must be at least one.");
    if (w > 0x7fffffff || h > 0x7fffffff || w * h > 0x7fffffff)
        return msg_text(msg::io, "Structuring element of ") + std::to_string(w) + " x " + std::to_string(h) +
               " values is too large.";
    se.width = int(w);
    se.height = int(h);
    const std::size_t count = std::size_t(w * h);
    se.values.clear();
    // Values are stored as they are read, so a size that the text does not back costs
    // nothing before it is found short.
    for (;;) {
        skip_blanks();
        if (at >= lines[li].size()) {
            if (++li == lines.size()) break;
            at = 0;
            continue;
        }
        if (se.values.size() == count) return msg_text(msg::io, "Too many structuring element values.");
        long long v = 0;
        if (!read_integer(lines[li], at, v) || v < -1 || v > 1)
            return msg_text(msg::io, "Error parsing structuring element value, all values must -1, 0, or +1.");
        se.values.push_back(int(v));
        if (at < lines[li].size() && !blank(lines[li][at])) {
            if (se.values.size() == count) return "";
            return msg_text(msg::io, "Error parsing structuring element value, all values must -1, 0, or +1.");
        }
    }
    if (se.values.size() < count) return msg_text(msg::io, "Too few structuring element values.");
    return "";
}

// One element position as a shift of whole words: the source word q words on, shifted
// left by r bits (with the next word's top bits), inverted (flip all ones) for a miss.
// copy: where the lines' shifted copies are kept, the copy of this shift, else -1.
struct Shift {
    std::ptrdiff_t q;
    unsigned r;
    Word flip;
    int copy = -1;
};

// A position applied to one source line: its first word, the shift and the flip.
struct Tap {
    const Word* p;
    unsigned r;
    Word flip;
};

struct BinMorphOp {
    opkit::OpHead head;
    bool erosion;
    int has_file;
    opkit::Text file;
    int has_string;
    opkit::Text string;
    int has_center;
    int center_x, center_y;
    int has_input;
    void* input;

    Element se;
    int cx, cy;
    bool grey;                  // 1 is white: lines are inverted on the way in and out
    std::uint32_t width;        // image pixels
    std::uint64_t frame;        // pixels (and lines) of a pixr frame
    std::uint64_t active_first, active_end;  // lines of the image proper
    unsigned parts;
    std::size_t in_offset[max_parts], in_bytes[max_parts];
    std::size_t out_offset[max_parts], out_bytes[max_parts];

    std::size_t words;          // image words of a line
    std::size_t fold_words;     // words the folds make: on AVX2 whole vector steps, the rest unused
    std::size_t guard;          // zero words on each side of a line
    std::size_t stride;         // fold_words + 2 guard
    bool separable;             // every row of the element alike
    // Other elements whose positions share few shifts: each line's copy shifted by each
    // of them is made once, when the line is loaded, and every position then folds whole
    // words (see set_up_copies).
    std::vector<Shift> copy_shifts;  // the shifts copied (r != 0)
    std::vector<Word> copies;        // ring: per slot, a line of fold_words per copy shift
    bool word_taps;                  // the element folds from the copies
    // Every position's tap for each ring slot of the element's first row, for lines whose
    // rows all lie in the image: the ring does not move, so neither do they. Empty for
    // separable and very large elements.
    std::vector<Tap> base_taps;
    // The vector kernels that fold the base taps, pass by pass as fold_all plans them, where
    // the element has few enough passes: an interior line then skips the pass planning.
    struct Pass {
        std::size_t (*fold)(const Tap*, Word*, std::size_t, bool);
        std::size_t taps;
    };
    static constexpr std::size_t most_base_passes = 4;
    Pass base_passes[most_base_passes];
    std::size_t base_pass_count;
    std::size_t positions;
    std::vector<Word> lines;    // ring: height slots of stride words
    std::vector<Word> rows;     // ring: the row result of each slot (separable only)
    std::vector<std::int64_t> tags;  // the line each slot holds, -1 none
    std::vector<Word> acc;      // the output line being made
    std::vector<std::vector<Shift>> shifts;  // per element row, the positions it applies
    std::vector<bool> row_hits;              // per element row: holds a hit
    std::vector<const Word*> row_lines;      // separable: the row results one line folds
    std::vector<Tap> taps;                   // room for the positions one line folds
    std::vector<unsigned char> first_pass;   // per count of taps left, the next pass's size
    bool long_run;                           // rows of hits only, wide enough to double
    std::vector<Word> spare;                 // two lines for the doubling runs
    bool avx2;                               // the row kernels' vector unit
    std::int64_t line;
    std::size_t slot_base;  // the ring slot of line - cy (mod height), kept without a division
};

BinMorphOp& op_of(QEBase* b) { return opkit::op_of<BinMorphOp>(b); }

int begin_image(QEBase* b) {
    BinMorphOp& op = op_of(b);
    op.line = 0;
    const std::size_t slots = std::size_t(op.se.height);
    op.slot_base = (slots - std::size_t(op.cy)) % slots;
    std::fill(op.tags.begin(), op.tags.end(), -1);
    return 1;
}

#if IMGF_BINMORPH_X86
// The vector twins of the row loops below: four words a step, the words they did returned
// (the scalar loops do the rest). The byte order of a word is swapped by one shuffle.
IMGF_AVX2 inline __m256i swap_words(__m256i v) {
    const __m256i reverse = _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2,
                                             1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
    return _mm256_shuffle_epi8(v, reverse);
}

IMGF_AVX2 std::size_t load_words_avx2(const unsigned char* p, Word* dst, std::size_t n, Word flip) {
    const __m256i f = _mm256_set1_epi64x(std::int64_t(flip));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8 * i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(swap_words(v), f));
    }
    return i;
}

IMGF_AVX2 std::size_t store_words_avx2(const Word* src, unsigned char* p, std::size_t n, Word flip) {
    const __m256i f = _mm256_set1_epi64x(std::int64_t(flip));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)), f);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8 * i), swap_words(v));
    }
    return i;
}
#endif

// Pixels [bit0, bit0 + width) of a line's bytes into words, foreground 1, the bits past
// width cleared.
void load_line(const unsigned char* src, std::size_t bit0, std::size_t width, bool invert, bool avx2, Word* dst) {
    const std::size_t words = (width + word_bits - 1) / word_bits;
    if (words == 0) return;
    const unsigned char* p = src + bit0 / 8;
    const unsigned s = unsigned(bit0 % 8);
    const std::size_t n = (bit0 % 8 + width + 7) / 8;  // bytes the pixels touch
    const std::size_t full = n / 8;
    const std::size_t loaded = (n + 7) / 8;
    // Byte-aligned pixels need no shift, so the vector loop inverts them as it loads.
    std::size_t done = 0;
#if IMGF_BINMORPH_X86
    if (avx2 && s == 0) done = load_words_avx2(p, dst, full, invert ? ~Word(0) : 0);
#else
    (void)avx2;
#endif
    for (std::size_t i = done; i < full; ++i) dst[i] = load_be64(p + 8 * i);
    if (n % 8 != 0) {
        Word w = 0;
        for (std::size_t k = 0; k < n % 8; ++k) w |= Word(p[8 * full + k]) << (56 - 8 * k);
        dst[full] = w;
    }
    if (s != 0)
        for (std::size_t i = 0; i < words; ++i)
            dst[i] = (dst[i] << s) | (i + 1 < loaded ? dst[i + 1] >> (word_bits - s) : 0);
    if (invert)
        for (std::size_t i = done; i < words; ++i) dst[i] = ~dst[i];
    if (width % word_bits != 0) dst[words - 1] &= ~Word(0) << (word_bits - width % word_bits);
}

// The reverse of load_line: width pixels from src into the output line's bytes at bit0;
// every other bit of the line (a frame, the pad after the pixels) comes from the input
// line, and bytes past the input's line are zero.
void store_line(const Word* src, std::size_t bit0, std::size_t width, bool invert, bool avx2, const unsigned char* in,
                std::size_t in_bytes, unsigned char* out, std::size_t out_bytes) {
    const std::size_t first = bit0 / 8;
    const unsigned s = unsigned(bit0 % 8);
    const std::size_t n = width == 0 ? 0 : (s + width + 7) / 8;  // bytes the pixels touch
    const std::size_t kept = std::min(in_bytes, out_bytes);
    std::memcpy(out, in, std::min(first, kept));
    if (first + n < kept) std::memcpy(out + first + n, in + first + n, kept - first - n);
    if (kept < out_bytes) std::memset(out + kept, 0, out_bytes - kept);
    if (n == 0) return;
    unsigned char* p = out + first;
    const Word flip = invert ? ~Word(0) : 0;
    const std::size_t words = (width + word_bits - 1) / word_bits;
    const std::size_t full = n / 8;
    if (s == 0) {
        std::size_t done = 0;
#if IMGF_BINMORPH_X86
        if (avx2) done = store_words_avx2(src, p, full, flip);
#else
        (void)avx2;
#endif
        for (std::size_t i = done; i < full; ++i) store_be64(p + 8 * i, src[i] ^ flip);
    } else {
        Word before = 0;
        for (std::size_t i = 0; i < full; ++i) {
            const Word w = (i < words ? src[i] : 0) ^ flip;
            store_be64(p + 8 * i, (w >> s) | (before << (word_bits - s)));
            before = w;
        }
    }
    if (n % 8 != 0) {
        const Word w = full < words ? src[full] ^ flip : flip;
        const Word before = full > 0 && full - 1 < words ? src[full - 1] ^ flip : 0;
        const Word v = s == 0 ? w : (w >> s) | (before << (word_bits - s));
        for (std::size_t k = 0; k < n % 8; ++k) p[8 * full + k] = static_cast<unsigned char>(v >> (56 - 8 * k));
    }
    // The first and last byte keep the input's bits outside [s, s + width).
    const unsigned char head = static_cast<unsigned char>(s == 0 ? 0 : 0xff << (8 - s));
    const unsigned end_bits = unsigned((s + width) % 8);
    const unsigned char tail = static_cast<unsigned char>(end_bits == 0 ? 0 : 0xff >> end_bits);
    const unsigned char* q = in + first;
    p[0] = static_cast<unsigned char>((p[0] & ~head) | (q[0] & head));
    p[n - 1] = static_cast<unsigned char>((p[n - 1] & ~tail) | (q[n - 1] & tail));
}

// Folds element positions, each over its source line, into t word by word: a position's
// pixels shifted by d = k - cx (the guard words cover every shift), inverted for a miss,
// ORed in (dilation) or ANDed (erosion); first: t holds nothing yet. K positions at a
// time, unrolled; words [from, words) (the vector twin did those before). Whole: every
// position is of whole words (r 0, the lines already shifted), so no next word is read.
template <bool Erosion, bool Whole, int K>
void fold_taps(const Tap* tap, Word* t, std::size_t from, std::size_t words, bool first) {
    const Word* p[K];
    unsigned r[K], l[K];
    Word lo_mask[K], flip[K];
    for (int k = 0; k < K; ++k) {
        p[k] = tap[k].p;
        // A shift of 0 takes nothing of the next word: its part is masked off, so that no
        // shift by the full width is asked for.
        r[k] = tap[k].r;
        l[k] = tap[k].r == 0 ? 0 : word_bits - tap[k].r;
        lo_mask[k] = tap[k].r == 0 ? 0 : ~Word(0);
        flip[k] = tap[k].flip;
    }
    const Word start = Erosion ? ~Word(0) : Word(0);
    for (std::size_t i = from; i < words; ++i) {
        Word a = first ? start : t[i];
        for (int k = 0; k < K; ++k) {
            const Word v =
                (Whole ? p[k][i] : (p[k][i] << r[k]) | ((p[k][i + 1] >> (l[k] & 63)) & lo_mask[k])) ^ flip[k];
            a = Erosion ? a & v : a | v;
        }
        t[i] = a;
    }
}

#if IMGF_BINMORPH_X86
// fold_taps four words a step: a vector shift by 64 gives 0, so a position of whole words
// needs no mask.
template <bool Erosion, bool Whole, int K>
IMGF_AVX2 std::size_t fold_taps_avx2(const Tap* tap, Word* t, std::size_t words, bool first) {
    const Word* p[K];
    __m128i r[K], l[K];
    __m256i flip[K];
    for (int k = 0; k < K; ++k) {
        p[k] = tap[k].p;
        r[k] = _mm_cvtsi32_si128(int(tap[k].r));
        l[k] = _mm_cvtsi32_si128(int(word_bits - tap[k].r));
        flip[k] = _mm256_set1_epi64x(std::int64_t(tap[k].flip));
    }
    const __m256i start = _mm256_set1_epi64x(Erosion ? -1 : 0);
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        __m256i a = first ? start : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
        for (int k = 0; k < K; ++k) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[k] + i));
            if (!Whole) {
                const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[k] + i + 1));
                v = _mm256_or_si256(_mm256_sll_epi64(v, r[k]), _mm256_srl_epi64(w1, l[k]));
            }
            v = _mm256_xor_si256(v, flip[k]);
            a = Erosion ? _mm256_and_si256(a, v) : _mm256_or_si256(a, v);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), a);
    }
    return i;
}

// The copies of a line shifted by each of count shifts (0 < r < 64), the next word's top
// bits coming in, four words a step; the words done of each.
IMGF_AVX2 std::size_t shift_lines_avx2(const Shift* shifts, std::size_t count, const Word* line, Word* copies,
                                       std::size_t words) {
    std::size_t i = 0;
    if (count == 2 && shifts[1].q == shifts[0].q + 1) {
        // Two shifts a word apart (a 3 x 3 element's): the middle load serves both copies.
        const Word* src = line + shifts[0].q;
        Word* dst[2] = {copies, copies + words};
        const __m128i left0 = _mm_cvtsi32_si128(int(shifts[0].r));
        const __m128i right0 = _mm_cvtsi32_si128(int(word_bits - shifts[0].r));
        const __m128i left1 = _mm_cvtsi32_si128(int(shifts[1].r));
        const __m128i right1 = _mm_cvtsi32_si128(int(word_bits - shifts[1].r));
        for (; i + 4 <= words; i += 4) {
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 1));
            const __m256i w2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 2));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[0] + i),
                                _mm256_or_si256(_mm256_sll_epi64(w0, left0), _mm256_srl_epi64(w1, right0)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst[1] + i),
                                _mm256_or_si256(_mm256_sll_epi64(w1, left1), _mm256_srl_epi64(w2, right1)));
        }
        return i;
    }
    for (std::size_t c = 0; c < count; ++c) {
        const Word* src = line + shifts[c].q;
        Word* dst = copies + c * words;
        const __m128i left = _mm_cvtsi32_si128(int(shifts[c].r));
        const __m128i right = _mm_cvtsi32_si128(int(word_bits - shifts[c].r));
        for (i = 0; i + 4 <= words; i += 4) {
            const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
            const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i + 1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                                _mm256_or_si256(_mm256_sll_epi64(w0, left), _mm256_srl_epi64(w1, right)));
        }
    }
    return i;
}

// t = the OR (AND) of count lines, four words a step.
IMGF_AVX2 std::size_t fold_lines_avx2(bool erosion, Word* t, const Word* const* lines, std::size_t count,
                                      std::size_t words) {
    std::size_t i = 0;
    for (; i + 4 <= words; i += 4) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[0] + i));
        for (std::size_t j = 1; j < count; ++j) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines[j] + i));
            a = erosion ? _mm256_and_si256(a, v) : _mm256_or_si256(a, v);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), a);
    }
    return i;
}
#endif

#if IMGF_BINMORPH_X86
// fold_taps_avx2 over whole words for count taps (1 to 8), in one pass, as fold_all_as
// would pick it.
template <bool Erosion>
auto base_fold_of(std::size_t count) -> std::size_t (*)(const Tap*, Word*, std::size_t, bool) {
    switch (count) {
        case 1: return fold_taps_avx2<Erosion, true, 1>;
        case 2: return fold_taps_avx2<Erosion, true, 2>;
        case 3: return fold_taps_avx2<Erosion, true, 3>;
        case 4: return fold_taps_avx2<Erosion, true, 4>;
        case 5: return fold_taps_avx2<Erosion, true, 5>;
        case 6: return fold_taps_avx2<Erosion, true, 6>;
        case 7: return fold_taps_avx2<Erosion, true, 7>;
        default: return fold_taps_avx2<Erosion, true, 8>;
    }
}
#endif

template <bool Erosion, bool Whole, int K>
void fold_taps_with(const Tap* tap, Word* t, std::size_t words, bool first, bool avx2) {
    std::size_t done = 0;
#if IMGF_BINMORPH_X86
    if (avx2) done = fold_taps_avx2<Erosion, Whole, K>(tap, t, words, first);
#else
    (void)avx2;
#endif
    // On AVX2 the vector steps cover every folded word: the scalar set-up would be waste.
    if (done < words) fold_taps<Erosion, Whole, K>(tap, t, done, words, first);
}

// Every tap into t, in passes of at most max_taps evenly shared; first_pass[n] is the size
// of the first pass of n taps left (see pass_sizes). Only whole words come in passes of
// more than 4 (the sizes of 4 stand in for them elsewhere, never reached).
template <bool Erosion, bool Whole>
void fold_all_as(const Tap* taps, std::size_t count, const std::vector<unsigned char>& first_pass, Word* t,
                 std::size_t words, bool avx2) {
    constexpr int most = Whole ? 8 : 4;
    for (std::size_t done = 0; done < count;) {
        const std::size_t k = first_pass[count - done];
        const Tap* tap = taps + done;
        const bool f = done == 0;
        switch (k) {
            case 1: fold_taps_with<Erosion, Whole, 1>(tap, t, words, f, avx2); break;
            case 2: fold_taps_with<Erosion, Whole, 2>(tap, t, words, f, avx2); break;
            case 3: fold_taps_with<Erosion, Whole, 3>(tap, t, words, f, avx2); break;
            case 4: fold_taps_with<Erosion, Whole, 4>(tap, t, words, f, avx2); break;
            case 5: fold_taps_with<Erosion, Whole, std::min(5, most)>(tap, t, words, f, avx2); break;
            case 6: fold_taps_with<Erosion, Whole, std::min(6, most)>(tap, t, words, f, avx2); break;
            case 7: fold_taps_with<Erosion, Whole, std::min(7, most)>(tap, t, words, f, avx2); break;
            default: fold_taps_with<Erosion, Whole, most>(tap, t, words, f, avx2); break;
        }
        done += k;
    }
}

// The first pass's size for every count of taps up to positions, worked out once: the
// division it takes would otherwise stall every line. Shifted positions come at most 4 a
// pass (more would not keep their shifts in registers), whole words 8.
std::vector<unsigned char> pass_sizes(std::size_t positions, bool whole) {
    const std::size_t max_taps = whole ? 8 : 4;
    std::vector<unsigned char> k(positions + 1, 0);
    for (std::size_t left = 1; left <= positions; ++left) {
        const std::size_t passes = (left + max_taps - 1) / max_taps;
        k[left] = static_cast<unsigned char>((left + passes - 1) / passes);
    }
    return k;
}

void fold_all(const BinMorphOp& op, const Tap* taps, std::size_t count, Word* t, bool whole = false) {
    if (whole) {
        if (op.erosion) fold_all_as<true, true>(taps, count, op.first_pass, t, op.fold_words, op.avx2);
        else fold_all_as<false, true>(taps, count, op.first_pass, t, op.fold_words, op.avx2);
    } else {
        if (op.erosion) fold_all_as<true, false>(taps, count, op.first_pass, t, op.fold_words, op.avx2);
        else fold_all_as<false, false>(taps, count, op.first_pass, t, op.fold_words, op.avx2);
    }
}

// The taps of one element row over its source line, written from at (the room holds every
// position of the element); the end of those written.
Tap* add_taps(Tap* at, const std::vector<Shift>& row, const Word* src) {
    for (const Shift& sh : row) *at++ = {src + sh.q, sh.r, sh.flip};
    return at;
}

// The same over a line whose shifted copies are kept: a copied shift reads its copy, any
// other (r 0) the line itself q words on.
Tap* add_word_taps(Tap* at, const std::vector<Shift>& row, const Word* src, const Word* copies, std::size_t words) {
    for (const Shift& sh : row)
        *at++ = {sh.copy < 0 ? src + sh.q : copies + std::size_t(sh.copy) * words, 0, sh.flip};
    return at;
}

// Makes a freshly loaded line's shifted copies (words [0, fold_words) of each, what the
// folds read): the bits its shifted positions would gather from it.
void make_copies(const BinMorphOp& op, const Word* line, Word* copies) {
    const std::size_t count = op.copy_shifts.size(), words = op.fold_words;
    std::size_t done = 0;
#if IMGF_BINMORPH_X86
    if (op.avx2) done = shift_lines_avx2(op.copy_shifts.data(), count, line, copies, words);
#endif
    if (done == words) return;
    for (std::size_t c = 0; c < count; ++c) {
        const Word* src = line + op.copy_shifts[c].q;
        const unsigned r = op.copy_shifts[c].r;
        Word* dst = copies + c * words;
        for (std::size_t i = done; i < words; ++i) dst[i] = (src[i] << r) | (src[i + 1] >> (word_bits - r));
    }
}

// Whether the element folds whole words from shifted copies, and if so their shifts. A
// copy costs a shifted fold of one position once per line (about twice a whole-word
// position's work), and spares every position the shift (more than half of its work): it
// pays where there are more than half again as many positions as shifts to copy.
void set_up_copies(BinMorphOp& op) {
    op.copy_shifts.clear();
    op.word_taps = false;
    if (op.separable) return;
    std::size_t positions = 0;
    for (auto& row : op.shifts)
        for (Shift& sh : row) {
            ++positions;
            if (sh.r == 0) continue;
            std::size_t c = 0;
            while (c < op.copy_shifts.size() && (op.copy_shifts[c].q != sh.q || op.copy_shifts[c].r != sh.r)) ++c;
            if (c == op.copy_shifts.size()) op.copy_shifts.push_back({sh.q, sh.r, 0});
            sh.copy = int(c);
        }
    op.word_taps = 3 * op.copy_shifts.size() < 2 * positions;
    if (op.word_taps) return;
    op.copy_shifts.clear();
    for (auto& row : op.shifts)
        for (Shift& sh : row) sh.copy = -1;
}

// t[i] = a[i] op the pixels of b starting at pixel 64 i + d, for i in [first, end).
template <bool Erosion>
void shift_fold(Word* t, const Word* a, const Word* b, long d, std::ptrdiff_t first, std::ptrdiff_t end) {
    const long q = d >= 0 ? d / long(word_bits) : -((-d + long(word_bits) - 1) / long(word_bits));
    const unsigned r = unsigned(d - q * long(word_bits));
    const Word* s = b + q;
    if (r == 0) {
        for (std::ptrdiff_t i = first; i < end; ++i) t[i] = Erosion ? a[i] & s[i] : a[i] | s[i];
        return;
    }
    for (std::ptrdiff_t i = first; i < end; ++i) {
        const Word v = (s[i] << r) | (s[i + 1] >> (word_bits - r));
        t[i] = Erosion ? a[i] & v : a[i] | v;
    }
}

// A row of w hits over src into t: the OR (AND) of the line shifted by -cx .. w - 1 - cx
// in about log2(w) passes. Runs of 1, 2, 4, ... pixels double in the ring's two spare
// lines (kept for their guards, which the widest shift reads), from the left guard on,
// since the last pass reads left of the line; then two runs overlap to give w.
template <bool Erosion>
void run_row(BinMorphOp& op, const Word* src, Word* t) {
    const std::ptrdiff_t first = -std::ptrdiff_t(op.guard), end = std::ptrdiff_t(op.words);
    Word* spare[2] = {op.spare.data() + op.guard, op.spare.data() + op.stride + op.guard};
    const Word* cur = src;
    long len = 1;
    for (int k = 0; 2 * len <= op.se.width; k ^= 1, len *= 2) {
        shift_fold<Erosion>(spare[k], cur, cur, len, first, end);
        cur = spare[k];
    }
    const long d = -long(op.cx);
    // t = cur shifted by d, op cur shifted by d + w - len.
    const long q = d >= 0 ? d / long(word_bits) : -((-d + long(word_bits) - 1) / long(word_bits));
    const unsigned r = unsigned(d - q * long(word_bits));
    const Word* s = cur + q;
    for (std::ptrdiff_t i = 0; i < end; ++i) t[i] = r == 0 ? s[i] : (s[i] << r) | (s[i + 1] >> (word_bits - r));
    shift_fold<Erosion>(t, t, cur, d + op.se.width - len, 0, end);
}

// t = the OR (dilation) or AND (erosion) of count lines: all at once on AVX2, else eight
// at a time.
void fold_lines(bool erosion, Word* t, const Word* const* lines, std::size_t count, std::size_t words, bool avx2) {
    std::size_t from = 0;
#if IMGF_BINMORPH_X86
    if (avx2) from = fold_lines_avx2(erosion, t, lines, count, words);
#else
    (void)avx2;
#endif
    for (std::size_t done = 0; done < count && from < words;) {
        const std::size_t k = std::min<std::size_t>(count - done, 8);
        const Word* const* l = lines + done;
        for (std::size_t i = from; i < words; ++i) {
            Word a = done == 0 ? l[0][i] : (erosion ? t[i] & l[0][i] : t[i] | l[0][i]);
            for (std::size_t j = 1; j < k; ++j) a = erosion ? a & l[j][i] : a | l[j][i];
            t[i] = a;
        }
        done += k;
    }
}

// The base taps of an interior line folded into acc by the passes planned at set-up.
void fold_base_passes(const BinMorphOp& op, std::size_t base, Word* acc) {
    const Tap* tap = op.base_taps.data() + base * op.positions;
    for (std::size_t k = 0; k < op.base_pass_count; tap += op.base_passes[k++].taps)
        op.base_passes[k].fold(tap, acc, op.fold_words, k == 0);
}

int work(QEBase* b, unsigned char** window, unsigned char* out) {
    BinMorphOp& op = op_of(b);
    const std::int64_t y = op.line++;
    const std::size_t slots = std::size_t(op.se.height);
    const std::size_t base = op.slot_base;
    op.slot_base = base + 1 == slots ? 0 : base + 1;
    const unsigned char* current = window[op.cy];
    const bool active = std::uint64_t(y) >= op.active_first && std::uint64_t(y) < op.active_end;
    for (unsigned p = active ? 1 : 0; p < op.parts; ++p) {
        const std::size_t n = std::min(op.in_bytes[p], op.out_bytes[p]);
        std::memcpy(out + op.out_offset[p], current + op.in_offset[p], n);
        std::memset(out + op.out_offset[p] + n, 0, op.out_bytes[p] - n);
    }
    if (!active) return 1;

    // Element row j's line y + j - cy sits in slot (base + j) mod slots.
    auto slot_of = [&](int j) {
        const std::size_t s = base + std::size_t(j);
        return s >= slots ? s - slots : s;
    };
    auto copies_of = [&](std::size_t slot) {
        return op.copies.data() + slot * op.copy_shifts.size() * op.fold_words;
    };
    // The slot of each element row's source line, loaded on first use; null outside.
    auto source = [&](int j, bool& fresh) -> const Word* {
        const std::int64_t l = y + j - op.cy;
        fresh = false;
        if (l < std::int64_t(op.active_first) || l >= std::int64_t(op.active_end) || window[j] == nullptr) return nullptr;
        const std::size_t slot = slot_of(j);
        Word* line = op.lines.data() + slot * op.stride + op.guard;
        if (op.tags[slot] != l) {
            load_line(window[j] + op.in_offset[0], std::size_t(op.frame), op.width, op.grey, op.avx2, line);
            if (op.word_taps) make_copies(op, line, copies_of(slot));
            op.tags[slot] = l;
            fresh = true;
        }
        return line;
    };
    Word* acc = op.acc.data();
    const Word start = op.erosion ? ~Word(0) : Word(0);
    if (op.separable) {
        // Each line's row result once; then the rows folded down.
        std::vector<const Word*>& rows = op.row_lines;
        rows.clear();
        bool failed = false;  // an erosion row of hits outside the image
        for (int j = 0; j < op.se.height; ++j) {
            bool fresh = false;
            const Word* src = source(j, fresh);
            if (src == nullptr) {
                failed = failed || (op.erosion && op.row_hits[0]);
                continue;
            }
            Word* row = op.rows.data() + slot_of(j) * op.stride;
            if (fresh) {
                if (op.shifts[0].empty()) {
                    std::fill(row, row + op.words, start);
                } else if (op.long_run) {
                    op.erosion ? run_row<true>(op, src, row) : run_row<false>(op, src, row);
                } else {
                    const Tap* end = add_taps(op.taps.data(), op.shifts[0], src);
                    fold_all(op, op.taps.data(), std::size_t(end - op.taps.data()), row);
                }
            }
            rows.push_back(row);
        }
        if (failed) std::fill(acc, acc + op.words, Word(0));
        else if (rows.empty()) std::fill(acc, acc + op.words, start);
        else fold_lines(op.erosion, acc, rows.data(), rows.size(), op.fold_words, op.avx2);
    } else {
        // Every row's positions folded in one pass over the output line.
        bool failed = false, inside = true;
        for (int j = 0; j < op.se.height; ++j) {
            bool fresh = false;
            // A hit outside the image fails everywhere; a miss there passes.
            if (source(j, fresh) == nullptr) {
                inside = false;
                failed = failed || (op.erosion && op.row_hits[std::size_t(j)]);
            }
        }
        if (inside && op.base_pass_count > 0) {
            fold_base_passes(op, base, acc);
        } else {
            const Tap* taps = op.taps.data();
            std::size_t count = 0;
            if (inside && !op.base_taps.empty()) {
                taps = op.base_taps.data() + base * op.positions;
                count = op.positions;
            } else if (!failed) {
                Tap* end = op.taps.data();
                for (int j = 0; j < op.se.height; ++j) {
                    bool fresh = false;
                    const Word* src = source(j, fresh);
                    if (src == nullptr) continue;
                    const std::vector<Shift>& row = op.shifts[std::size_t(j)];
                    end = op.word_taps ? add_word_taps(end, row, src, copies_of(slot_of(j)), op.fold_words)
                                       : add_taps(end, row, src);
                }
                count = std::size_t(end - taps);
            }
            // Nothing applied: no hit dilates to background, no hit or miss erodes to foreground.
            if (failed) std::fill(acc, acc + op.words, Word(0));
            else if (count == 0) std::fill(acc, acc + op.words, start);
            else fold_all(op, taps, count, acc, op.word_taps);
        }
    }
    store_line(acc, std::size_t(op.frame), op.width, op.grey, op.avx2, current + op.in_offset[0], op.in_bytes[0],
               out + op.out_offset[0], op.out_bytes[0]);
    return 1;
}

const char* const binmorph_args[] = {"sefile:s", "sestring:s", "secenter:ii", "input:h", nullptr};
const char* const binmorph_formats[] = {
    "type(pixr) photometry(graylinear) image(1) mask(*) omega(*) interleave(scanline) pad(4)",
    "type(image,image_ext) photometry(graylinear,klinear,slum) image(1) mask(*) omega(*) interleave(scanline) pad(4)",
    nullptr};
const char* const binmorph_categories[] = {"morphology", nullptr};

int set_up_element(BinMorphOp& op) {
    QEngState* st = &op.head.base.state;
    if (op.has_file && op.has_string) return fail(st, msg::arguments, -1, "Cannot specify both sefile and sestring.");
    std::string text = "3 3 1 1 1 1 1 1 1 1 1";
    if (op.has_file) {
        auto bytes = op.file ? read_small_file(op.file.get()) : std::nullopt;
        if (!bytes) return fail(st, msg::file_open, -1, "Error opening structuring element data");
        text = std::move(*bytes);
    } else if (op.has_string) {
        if (!op.string) return fail(st, msg::allocation, 0, "Cannot open a stream on the structuring element data.");
        text = op.string.get();
    }
    const std::string error = parse_element(text, op.se);
    if (!error.empty()) return opkit::refuse(st, error.c_str());
    const int w = op.se.width, h = op.se.height;
    if (op.has_center) {
        if (op.center_x < 0 || op.center_x >= w)
            return fail(st, msg::arguments, -1, "Bad structuring element center x coordinate.");
        if (op.center_y < 0 || op.center_y >= h)
            return fail(st, msg::arguments, -1, "Bad structuring element center y coordinate.");
        op.cx = op.center_x;
        op.cy = op.center_y;
    } else if (op.erosion) {
        op.cx = (w - 1) / 2;
        op.cy = (h - 1) / 2;
    } else {
        op.cx = w / 2;
        op.cy = h / 2;
    }
    return 1;
}

int init(BinMorphOp& op, QEngArgv argv, bool erosion) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    op.erosion = erosion;
    if (opkit::parse_args(argv, binmorph_args,
                          {{&op.has_file, &op.file},
                           {&op.has_string, &op.string},
                           {&op.has_center, &op.center_x, &op.center_y},
                           {&op.has_input, &op.input}}) != 1)
        return fail(st, msg::arguments, -1, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (const int r = check_bilevel_input(st, in); r != 1) return r;
    const int ph = in->photometry;
    const bool pixr = in->type == QENG_HDR_TYPE_PIXR;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts > max_parts) return fail(st, msg::input_format, -1, "Image must have at most 36 parts.");
    if (parts > 1 && in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "Input image must be scanline interleaved.");
    if (!opkit::takes_dimensions({false, true, 0, pixr ? 3u : 2u}, *in))
        return fail(st, msg::input_format, -1, "Expected two-dimensional image.");
    op.parts = unsigned(parts);
    op.width = in->dims[0];
    op.frame = pixr ? in->dims[2] : 0;
    op.active_first = op.frame;
    op.active_end = op.frame + in->dims[1];
    op.grey = ph != QENG_COLOR_K_LINEAR;
    const std::uint64_t line_pixels = std::uint64_t{op.width} + 2 * op.frame;
    if (line_pixels > 0x7fffffffu) return fail(st, msg::input_format, -1, "Image line is too long.");
    int depths[max_parts];
    std::size_t in_total = 0;
    for (unsigned p = 0; p < op.parts; ++p) {
        depths[p] = int(in->bitsPerSample[p]);
        op.in_offset[p] = in_total;
        op.in_bytes[p] = in->bytesPerLine[p];
        in_total += op.in_bytes[p];
        // The image part's line must hold its pixels, or loading would read past it.
        if (p == 0 && op.in_bytes[0] < (line_pixels + 7) / 8)
            return fail(st, msg::input_format, -1, "Line bytes of the input do not hold its pixels.");
    }

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "Error copying input header.");
    int bytes[max_parts] = {};
    const int total = QEngCalcAlignedBytesArray(bytes, int(in->alignment), int(op.parts), depths, int(line_pixels));
    if (total < 0) return fail(st, msg::input_format, -1, "Image line is too long.");
    std::size_t out_total = 0;
    for (unsigned p = 0; p < op.parts; ++p) {
        out->bytesPerLine[p] = std::uint32_t(bytes[p]);
        op.out_offset[p] = out_total;
        op.out_bytes[p] = std::size_t(bytes[p]);
        out_total += op.out_bytes[p];
    }
    opkit::size_chunks(*out, *in, in_total, out_total);
    const std::uint32_t lead = pixr ? opkit::dimension(*in, 3) : 0;
    if (lead != 0) {
        out->minimumChunk += std::min<std::uint32_t>(lead, 0x7fffffffu - out->minimumChunk);
        out->preferredChunk += std::min<std::uint32_t>(lead, 0x7fffffffu - out->preferredChunk);
    }

    if (const int r = set_up_element(op); r != 1) return r;
    const int h = op.se.height, w = op.se.width;
    op.separable = true;
    for (int j = 1; j < h && op.separable; ++j)
        op.separable = std::equal(op.se.values.begin(), op.se.values.begin() + w,
                                  op.se.values.begin() + std::ptrdiff_t(j) * w);

    op.shifts.assign(std::size_t(h), {});
    op.row_hits.assign(std::size_t(h), false);
    for (int j = 0; j < h; ++j)
        for (int k = 0; k < w; ++k) {
            const int v = op.se.values[std::size_t(j) * std::size_t(w) + std::size_t(k)];
            op.row_hits[std::size_t(j)] = op.row_hits[std::size_t(j)] || v == 1;
            if (v == 1 || (erosion && v == 0)) {
                const long d = long(k) - op.cx;
                const long q = d >= 0 ? d / long(word_bits) : -((-d + long(word_bits) - 1) / long(word_bits));
                op.shifts[std::size_t(j)].push_back({q, unsigned(d - q * long(word_bits)), v == 0 ? ~Word(0) : 0});
            }
        }
    op.row_lines.reserve(std::size_t(h));
    set_up_copies(op);
    op.words = (std::size_t(op.width) + word_bits - 1) / word_bits;
    const std::size_t reach = std::size_t(std::max(op.cx, w - 1 - op.cx));
    op.guard = (reach + word_bits - 1) / word_bits + 1;
    // The words past the line that whole vector steps make read no further than the right
    // guard widened by as many words.
    op.avx2 = convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    op.fold_words = op.avx2 ? (op.words + 3) / 4 * 4 : op.words;
    op.stride = op.fold_words + 2 * op.guard;
    const auto ring = checked_size(op.stride * sizeof(Word), std::uint64_t(h) * (op.separable ? 2 : 1));
    const char* in_text = erosion ? "Cannot allocate input buffer." : "Cannot allocate padded input buffer.";
    const char* out_text = erosion ? "Cannot allocate output buffer." : "Cannot allocate padded output buffer.";
    if (!ring) return fail(st, msg::allocation, -1, "%s", in_text);
    // Past a few hits a row of hits costs fewer passes by doubling runs than by shifts.
    op.long_run = op.separable && w >= 6 &&
                  std::all_of(op.se.values.begin(), op.se.values.begin() + w, [](int v) { return v == 1; });
    const auto copies = checked_size(op.fold_words * sizeof(Word), std::uint64_t(h) * op.copy_shifts.size());
    if (!copies) return fail(st, msg::allocation, -1, "%s", in_text);
    try {
        if (op.long_run) op.spare.assign(2 * op.stride, 0);
        op.copies.assign(op.fold_words * std::size_t(h) * op.copy_shifts.size(), 0);
        op.lines.assign(op.stride * std::size_t(h), 0);
        if (op.separable) op.rows.assign(op.stride * std::size_t(h), 0);
        op.tags.assign(std::size_t(h), -1);
        std::size_t positions = 0;
        for (const auto& row : op.shifts) positions += row.size();
        op.taps.resize(positions);
        op.first_pass = pass_sizes(positions, op.word_taps);
        op.positions = positions;
        // The lines' places are fixed from here on.
        op.base_taps.clear();
        constexpr std::size_t most_base_taps = 1 << 14;
        if (!op.separable && positions > 0 && positions <= most_base_taps / std::size_t(h)) {
            op.base_taps.resize(positions * std::size_t(h));
            const std::size_t per_slot = op.copy_shifts.size() * op.fold_words;
            for (std::size_t first = 0; first < std::size_t(h); ++first) {
                Tap* at = op.base_taps.data() + first * positions;
                for (std::size_t j = 0; j < std::size_t(h); ++j) {
                    const std::size_t slot = (first + j) % std::size_t(h);
                    const Word* line = op.lines.data() + slot * op.stride + op.guard;
                    at = op.word_taps ? add_word_taps(at, op.shifts[j], line, op.copies.data() + slot * per_slot,
                                                      op.fold_words)
                                      : add_taps(at, op.shifts[j], line);
                }
            }
        }
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s", in_text);
    }
    op.base_pass_count = 0;
#if IMGF_BINMORPH_X86
    // Whole vector steps cover every folded word, so the vector kernels alone make the line.
    if (op.avx2 && op.word_taps && !op.base_taps.empty()) {
        std::size_t n = 0, done = 0;
        while (done < op.positions && n < BinMorphOp::most_base_passes) {
            const std::size_t k = op.first_pass[op.positions - done];
            op.base_passes[n++] = {erosion ? base_fold_of<true>(k) : base_fold_of<false>(k), k};
            done += k;
        }
        if (done == op.positions) op.base_pass_count = n;
    }
#endif
    try {
        op.acc.assign(op.fold_words + 1, 0);
    } catch (const std::bad_alloc&) {
        return fail(st, msg::allocation, -1, "%s", out_text);
    }
    op.slot_base = (std::size_t(h) - std::size_t(op.cy)) % std::size_t(h);
    b->workCallback.window = work;
    return QEBase_WINDOW(b, in, out, unsigned(h), unsigned(h - 1 - op.cy));
}

}  // namespace

int check_bilevel_input(QEngState* st, const QEngHeaderStruct* in) {
    if (in == nullptr) return fail(st, msg::headers, -1, "Requires only one input header.");
    if (in->imageParts != 1) return fail(st, msg::input_format, -1, "Input must have 1 separation.");
    const int ph = in->photometry;
    if (ph != QENG_COLOR_GRAY_LINEAR && ph != QENG_COLOR_K_LINEAR && ph != QENG_COLOR_SLUM)
        return fail(st, msg::input_format, -1, "Input image must have gray photometry.");
    if (in->bitsPerSample[0] != 1) return fail(st, msg::input_format, -1, "Input image must be 1 bit per pixel.");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "Input image must be uncompressed.");
    if (in->type != QENG_HDR_TYPE_PIXR && in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return fail(st, msg::input_format, -1, "Unsupported input header type.");
    return 1;
}

extern const QEngFuncDesc bindilate_descriptor =
    opkit::Describe("bindilate", "QEngBinDilate", QEngBinDilate)
        .args(binmorph_args)
        .synchronous(false)
        .formats(binmorph_formats)
        .about("Performs hit-only binary morphology dilation on binary image using structuring element",
               "file://${QE_RELEASE}/doc/xml/qeng/bindilate.xml")
        .categories(binmorph_categories);

extern const QEngFuncDesc binerode_descriptor =
    opkit::Describe("binerode", "QEngBinErode", QEngBinErode)
        .args(binmorph_args)
        .synchronous(false)
        .formats(binmorph_formats)
        .about("Performs hit-miss binary morphology erosion on binary image using structuring element",
               "file://${QE_RELEASE}/doc/xml/qeng/binerode.xml")
        .categories(binmorph_categories);

}  // namespace imgforge::tone

extern "C" IMGFORGE_API int QEngBinDilate(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::BinMorphOp>(state, "bindilate", {tone::begin_image},
                                           [&](tone::BinMorphOp& op) { return tone::init(op, argv, false); });
}

extern "C" IMGFORGE_API int QEngBinErode(QEngArgv argv, QEngState** state) {
    using namespace imgforge;
    return opkit::run_op<tone::BinMorphOp>(state, "binerode", {tone::begin_image},
                                           [&](tone::BinMorphOp& op) { return tone::init(op, argv, true); });
}
