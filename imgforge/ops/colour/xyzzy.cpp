// The xyzzy operation: replaces exact colours. A pixel whose image samples equal one of a
// list of input colours takes the paired output colour; in mask or extra mode each mask
// (or extra) sample is replaced by itself. On a mapped image the colormap's entries are
// replaced instead and the indices pass unchanged. Exports the init point QEngXyzzy.
//
// The pairs come from "incolor:#i" and "outcolor:#i", or from a map text ("mapfile:s", a
// file name or, when it holds a space, the pairs themselves): "in:" opens an input colour,
// "out:" an output colour, and the numbers after each belong to it. The operation works on
// the plain state record, one input chunk to one output chunk of the same size.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "core/colour/colormap.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "core/platform/files.h"
#include "ipshared/i_vector.h"
#include "ops/colour/maps.h"
#include "ops/colour/xyzzy.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge::colour_ops {

namespace {

// "QE-09: Error in Mapfile line %d.\n", the number of "in:" tokens read so far.
int bad_line(int ins, std::string& error) {
    error = msg_text(msg::processing, "Error in Mapfile line %d.\n", ins);
    return -1;
}

}  // namespace

int parse_xyzzy_map(std::string_view text, std::vector<XyzzyColour>& ins, std::vector<XyzzyColour>& outs,
                    std::string& error) {
    ins.clear();
    outs.clear();
    // The colour last opened, and each side's value count, set by its first colour.
    std::vector<XyzzyColour>* open = nullptr;
    int in_count = -1, out_count = -1, in_tokens = 0;
    // A colour is checked against its side's count when the next one opens, and at the end.
    auto close_open = [&]() {
        if (open == nullptr || open->empty()) return true;
        int& count = open == &ins ? in_count : out_count;
        const int n = open->back().count;
        if (count < 0) count = n;
        return n == count;
    };
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !space(text[at])) ++at;
        if (start == at) break;
        const std::string_view token = text.substr(start, at - start);
        if (token == "in:" || token == "out:") {
            if (!close_open()) return bad_line(in_tokens, error);
            open = token == "in:" ? &ins : &outs;
            if (token == "in:") ++in_tokens;
            open->emplace_back();
            continue;
        }
        std::int32_t v = 0;
        const char* first = token.data();
        const char* last = first + token.size();
        if (*first == '+') ++first;
        const auto [p, ec] = std::from_chars(first, last, v);
        if (ec != std::errc{} || p != last || first == last) {
            error = msg_text(msg::processing, "Space missing after in: or out: in Mapfile\n");
            return -1;
        }
        if (open == nullptr) continue;  // numbers before the first colour opens are ignored
        XyzzyColour& c = open->back();
        // A colour holds at most max_values; more would overrun its record.
        if (c.count == XyzzyColour::max_values) return bad_line(in_tokens, error);
        c.values[c.count++] = v;
    }
    if (!close_open()) return bad_line(in_tokens, error);
    return 1;
}

namespace {

enum class Mode { image, mask, extra, colormap };

struct XyzzyOp {
    opkit::ChunkOp c;
    opkit::Layout in;
    Mode mode;
    bool pass;                    // the chunks go through unchanged (a mapped image)
    std::size_t offsets[QENG_HDR_MAX_PARTS];
    unsigned image_parts, first_worked, worked;  // the planes worked on
    QEngWin win;
    std::vector<XyzzyColour> ins, outs;
    // Image mode: each colour's samples (low 8 or 16 bits), colour-major; the distinct
    // first samples, to find the pixels that may match.
    std::vector<std::uint16_t> in_samples, out_samples;
    std::vector<std::uint16_t> firsts;
    // 8-bit lines in a window of a block or more with fewer than 255 colours: by blocks.
    bool by_blocks;
    XyzzyUnit unit;
    XyzzyPairs pairs;
    // Mask and extra modes: what each sample value becomes, by depth.
    std::vector<std::uint8_t> table8;
    std::vector<std::uint16_t> table16;
    long line;  // the last line handled, -1 before the first
};

XyzzyOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<XyzzyOp*>(st)); }

// The colour of output k that input k takes: its pair, or the single output colour.
const XyzzyColour& paired(const XyzzyOp& op, std::size_t k) { return op.outs[op.outs.size() == 1 ? 0 : k]; }

// Image mode: tries the input colours in order on pixel x of in, writing the first match's
// pair into out.
template <class Sample>
void match_pixel(const XyzzyOp& op, const unsigned char* in, unsigned char* out, std::size_t x) {
    const unsigned parts = op.image_parts;
    for (std::size_t c = 0; c < op.ins.size(); ++c) {
        const std::uint16_t* want = &op.in_samples[c * parts];
        bool equal = true;
        for (unsigned p = 0; p < parts && equal; ++p) {
            Sample s;
            std::memcpy(&s, in + op.offsets[p] + x * sizeof(Sample), sizeof(Sample));
            equal = s == Sample(want[p]);
        }
        if (!equal) continue;
        const std::uint16_t* put = &op.out_samples[(op.outs.size() == 1 ? 0 : c) * parts];
        for (unsigned p = 0; p < parts; ++p) {
            const Sample s = Sample(put[p]);
            std::memcpy(out + op.offsets[p] + x * sizeof(Sample), &s, sizeof(Sample));
        }
        return;
    }
}

// Writes the block of xyzzy_block_pixels from x of each plane into out, each pixel with the
// pair of its first matching colour or as it came: a fixed count of pixels, so the loops
// widen fully.
inline __attribute__((always_inline)) void replace_block(const XyzzyPairs& pairs, const unsigned char (*puts)[256],
                                                         const unsigned char* const* in, unsigned char* const* out,
                                                         std::size_t x) {
    constexpr std::size_t n = xyzzy_block_pixels;
    const unsigned parts = pairs.parts;
    // Each pixel's first matching colour, 1 up (0 for none): the colours are tried from the
    // last, so the first that matches is marked last.
    unsigned char hit[n] = {};
    for (std::size_t c = pairs.colours; c-- > 0;) {
        unsigned char eq[n];
        const unsigned char* first = in[0] + x;
        const auto v0 = static_cast<unsigned char>(pairs.in_samples[c * parts]);
        for (std::size_t j = 0; j < n; ++j) eq[j] = first[j] == v0 ? 1 : 0;
        for (unsigned p = 1; p < parts; ++p) {
            const unsigned char* plane = in[p] + x;
            const auto v = static_cast<unsigned char>(pairs.in_samples[c * parts + p]);
            for (std::size_t j = 0; j < n; ++j) eq[j] &= plane[j] == v ? 1 : 0;
        }
        const auto mark = static_cast<unsigned char>(c + 1);
        for (std::size_t j = 0; j < n; ++j) hit[j] = eq[j] != 0 ? mark : hit[j];
    }
    // The block goes across as it came; then only marked pixels, found 8 at a time, are
    // written, as few pixels match.
    for (unsigned p = 0; p < parts; ++p) std::memcpy(out[p] + x, in[p] + x, n);
    for (std::size_t j = 0; j < n; j += 8) {
        std::uint64_t marks;
        std::memcpy(&marks, hit + j, 8);
        if (marks == 0) continue;
        for (std::size_t k = j; k < j + 8; ++k)
            if (hit[k] != 0)
                for (unsigned p = 0; p < parts; ++p) out[p][x + k] = puts[p][hit[k] - 1u];
    }
}

// The last block ends at x1, overlapping the one before: its pixels are written alike, as
// they come from in alone. Each block's bytes ahead_bytes on are asked for as it is worked.
inline __attribute__((always_inline)) void replace_run(const XyzzyPairs& pairs, const unsigned char* const* in,
                                                       unsigned char* const* out, std::size_t x0, std::size_t x1,
                                                       std::size_t ahead_bytes) {
    // Each plane's output sample of each colour, in bytes.
    unsigned char puts[XyzzyColour::max_values][256];
    for (unsigned p = 0; p < pairs.parts; ++p)
        for (std::size_t c = 0; c < pairs.colours; ++c)
            puts[p][c] = static_cast<unsigned char>(pairs.out_samples[(pairs.single ? 0 : c) * pairs.parts + p]);
    for (std::size_t x = x0;; x = std::min(x + xyzzy_block_pixels, x1 - xyzzy_block_pixels)) {
        for (unsigned p = 0; p < pairs.parts; ++p)
            for (std::size_t k = 0; k < xyzzy_block_pixels; k += 64) __builtin_prefetch(in[p] + x + ahead_bytes + k);
        replace_block(pairs, puts, in, out, x);
        if (x + xyzzy_block_pixels >= x1) break;
    }
}

void replace_baseline(const XyzzyPairs& pairs, const unsigned char* const* in, unsigned char* const* out,
                      std::size_t x0, std::size_t x1, std::size_t ahead_bytes) {
    replace_run(pairs, in, out, x0, x1, ahead_bytes);
}
#if defined(__x86_64__) || defined(__i386__)
// The colours' samples of a colour page, broadcast once into registers.
template <unsigned C>
struct RgbColours {
    __m256i want[C][3], put[C][3];
};

// The planes of a colour page, held apart from the caller's arrays, which the stores
// might otherwise alias.
struct RgbPlanes {
    const unsigned char *r, *g, *b;
    unsigned char *to_r, *to_g, *to_b;
};

// 32 pixels from x: each takes the pair of its first matching colour, or stays.
template <unsigned C>
__attribute__((target("avx2"), always_inline)) inline void replace_rgb_step(const RgbColours<C>& k, RgbPlanes p,
                                                                             std::size_t x) {
    __m256i vr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.r + x));
    __m256i vg = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.g + x));
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p.b + x));
    // Blue is compared only where red and green matched somewhere: seldom in a block.
    __m256i hit[C], any = _mm256_setzero_si256();
    for (unsigned c = 0; c < C; ++c) {
        hit[c] = _mm256_and_si256(_mm256_cmpeq_epi8(vr, k.want[c][0]), _mm256_cmpeq_epi8(vg, k.want[c][1]));
        any = _mm256_or_si256(any, hit[c]);
    }
    // The first colour that matches is put last.
    if (!_mm256_testz_si256(any, any)) {
        for (unsigned c = 0; c < C; ++c) hit[c] = _mm256_and_si256(hit[c], _mm256_cmpeq_epi8(vb, k.want[c][2]));
        for (unsigned c = C; c-- > 0;) {
            vr = _mm256_blendv_epi8(vr, k.put[c][0], hit[c]);
            vg = _mm256_blendv_epi8(vg, k.put[c][1], hit[c]);
            vb = _mm256_blendv_epi8(vb, k.put[c][2], hit[c]);
        }
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.to_r + x), vr);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.to_g + x), vg);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p.to_b + x), vb);
}

// Colour pages with up to four colours, 64 pixels a step with each plane's bytes ahead
// asked for; the last step ends at x1. Other pairs take the block loop.
template <unsigned C>
__attribute__((target("avx2"))) void replace_avx2_rgb(const XyzzyPairs& pairs, const unsigned char* const* in,
                                                      unsigned char* const* out, std::size_t x0, std::size_t x1,
                                                      std::size_t ahead_bytes) {
    RgbColours<C> k;
    for (unsigned c = 0; c < C; ++c)
        for (unsigned p = 0; p < 3; ++p) {
            k.want[c][p] = _mm256_set1_epi8(static_cast<char>(pairs.in_samples[c * 3 + p]));
            k.put[c][p] = _mm256_set1_epi8(static_cast<char>(pairs.out_samples[(pairs.single ? 0 : c) * 3 + p]));
        }
    const RgbPlanes planes{in[0], in[1], in[2], out[0], out[1], out[2]};
    std::size_t x = x0;
    for (; x + 64 <= x1; x += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(planes.r + x + ahead_bytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(planes.g + x + ahead_bytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(planes.b + x + ahead_bytes), _MM_HINT_T0);
        replace_rgb_step(k, planes, x);
        replace_rgb_step(k, planes, x + 32);
    }
    if (x + 32 <= x1) {
        replace_rgb_step(k, planes, x);
        x += 32;
    }
    if (x < x1) replace_rgb_step(k, planes, x1 - 32);
}

__attribute__((target("avx2"))) void replace_avx2(const XyzzyPairs& pairs, const unsigned char* const* in,
                                                  unsigned char* const* out, std::size_t x0, std::size_t x1,
                                                  std::size_t ahead_bytes) {
    if (pairs.parts == 3) switch (pairs.colours) {
            case 1:
                return replace_avx2_rgb<1>(pairs, in, out, x0, x1, ahead_bytes);
            case 2:
                return replace_avx2_rgb<2>(pairs, in, out, x0, x1, ahead_bytes);
            case 3:
                return replace_avx2_rgb<3>(pairs, in, out, x0, x1, ahead_bytes);
            case 4:
                return replace_avx2_rgb<4>(pairs, in, out, x0, x1, ahead_bytes);
        }
    replace_run(pairs, in, out, x0, x1, ahead_bytes);
}
// 64 pixels a step, a mask of each colour's matches, blended into each plane
// from the last colour to the first so the first match wins; the last step ends
// at x1. P planes and C colours (0: any count) are held in registers, samples
// broadcast once, so that the colours' compares do not wait on each other or on
// memory.
template <unsigned P, unsigned C>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void replace_avx512_planes(
    const XyzzyPairs& pairs, const unsigned char* const* in, unsigned char* const* out, std::size_t x0,
    std::size_t x1, std::size_t ahead_bytes) {
    const unsigned parts = P != 0 ? P : pairs.parts;
    const std::size_t colours = C != 0 ? C : pairs.colours;
    constexpr std::size_t room = P != 0 && C != 0 ? P * C : 255 * XyzzyColour::max_values;
    unsigned char want[room], put[room];
    for (std::size_t c = 0; c < colours; ++c)
        for (unsigned p = 0; p < parts; ++p) {
            want[c * parts + p] = static_cast<unsigned char>(pairs.in_samples[c * parts + p]);
            put[c * parts + p] = static_cast<unsigned char>(pairs.out_samples[(pairs.single ? 0 : c) * parts + p]);
        }
    const unsigned char* planes[XyzzyColour::max_values];
    unsigned char* to[XyzzyColour::max_values];
    std::copy(in, in + parts, planes);
    std::copy(out, out + parts, to);
    __mmask64 hit[C != 0 ? C : 255];
    for (std::size_t x = x0;; x = std::min(x + 64, x1 - 64)) {
        __m512i v[P != 0 ? P : XyzzyColour::max_values];
        for (unsigned p = 0; p < parts; ++p) {
            _mm_prefetch(reinterpret_cast<const char*>(planes[p] + x + ahead_bytes), _MM_HINT_T0);
            v[p] = _mm512_loadu_si512(planes[p] + x);
        }
        __mmask64 any = 0;
        for (std::size_t c = 0; c < colours; ++c) {
            __mmask64 k = _mm512_cmpeq_epi8_mask(v[0], _mm512_set1_epi8(static_cast<char>(want[c * parts])));
            for (unsigned p = 1; p < parts; ++p)
                k = _mm512_mask_cmpeq_epi8_mask(k, v[p], _mm512_set1_epi8(static_cast<char>(want[c * parts + p])));
            hit[c] = k;
            any |= k;
        }
        if (any != 0)
            for (std::size_t c = colours; c-- > 0;)
                for (unsigned p = 0; p < parts; ++p)
                    v[p] = _mm512_mask_set1_epi8(v[p], hit[c], static_cast<char>(put[c * parts + p]));
        for (unsigned p = 0; p < parts; ++p) _mm512_storeu_si512(to[p] + x, v[p]);
        if (x + 64 >= x1) break;
    }
}

// Three planes (colour pages) and few colours get kernels of their own.
template <unsigned C>
__attribute__((target("avx512f,avx512bw"))) void replace_avx512_rgb(const XyzzyPairs& pairs,
                                                                    const unsigned char* const* in,
                                                                    unsigned char* const* out, std::size_t x0,
                                                                    std::size_t x1, std::size_t ahead_bytes) {
    replace_avx512_planes<3, C>(pairs, in, out, x0, x1, ahead_bytes);
}

__attribute__((target("avx512f,avx512bw"))) void replace_avx512(const XyzzyPairs& pairs, const unsigned char* const* in,
                                                                unsigned char* const* out, std::size_t x0,
                                                                std::size_t x1, std::size_t ahead_bytes) {
    if (pairs.parts == 3) {
        switch (pairs.colours) {
            case 1:
                return replace_avx512_rgb<1>(pairs, in, out, x0, x1, ahead_bytes);
            case 2:
                return replace_avx512_rgb<2>(pairs, in, out, x0, x1, ahead_bytes);
            case 3:
                return replace_avx512_rgb<3>(pairs, in, out, x0, x1, ahead_bytes);
            case 4:
                return replace_avx512_rgb<4>(pairs, in, out, x0, x1, ahead_bytes);
            default:
                return replace_avx512_planes<3, 0>(pairs, in, out, x0, x1, ahead_bytes);
        }
    }
    if (pairs.parts == 1) return replace_avx512_planes<1, 0>(pairs, in, out, x0, x1, ahead_bytes);
    return replace_avx512_planes<0, 0>(pairs, in, out, x0, x1, ahead_bytes);
}
#endif

}  // namespace

XyzzyUnit xyzzy_unit() {
#if defined(__x86_64__) || defined(__i386__)
    if (convpipe::ip::byte_permute_usable()) return XyzzyUnit::avx512;
    if (convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable())
        return XyzzyUnit::avx2;
#endif
    return XyzzyUnit::baseline;
}

void xyzzy_replace(XyzzyUnit unit, const XyzzyPairs& pairs, const unsigned char* const* in, unsigned char* const* out,
                   std::size_t x0, std::size_t x1, std::size_t ahead_bytes) {
    switch (unit) {
#if defined(__x86_64__) || defined(__i386__)
        case XyzzyUnit::avx512:
            return replace_avx512(pairs, in, out, x0, x1, ahead_bytes);
        case XyzzyUnit::avx2:
            return replace_avx2(pairs, in, out, x0, x1, ahead_bytes);
#endif
        default:
            return replace_baseline(pairs, in, out, x0, x1, ahead_bytes);
    }
}

namespace {

// One 8-bit line in a window of a block or more: the bytes outside the window's pixels of
// the image planes are copied, the window replaced.
void replace_line(const XyzzyOp& op, const unsigned char* in, unsigned char* out, std::size_t ahead_bytes) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    const unsigned char* in_planes[XyzzyColour::max_values];
    unsigned char* out_planes[XyzzyColour::max_values];
    std::size_t from = 0;
    for (unsigned p = 0; p < op.image_parts; ++p) {
        std::memcpy(out + from, in + from, op.offsets[p] + x0 - from);
        from = op.offsets[p] + x1;
        in_planes[p] = in + op.offsets[p];
        out_planes[p] = out + op.offsets[p];
    }
    std::memcpy(out + from, in + from, op.in.total_bytes - from);
    xyzzy_replace(op.unit, op.pairs, in_planes, out_planes, x0, x1, ahead_bytes);
}

void image_line(const XyzzyOp& op, const unsigned char* in, unsigned char* out) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    if (op.in.depths[0] == 8) {
        for (std::size_t x = x0; x < x1; ++x) match_pixel<std::uint8_t>(op, in, out, x);
        return;
    }
    for (std::size_t x = x0; x < x1; ++x) {
        std::uint16_t s;
        std::memcpy(&s, in + op.offsets[0] + 2 * x, 2);
        if (std::find(op.firsts.begin(), op.firsts.end(), s) != op.firsts.end()) match_pixel<std::uint16_t>(op, in, out, x);
    }
}

// Mask and extra modes: every sample of the planes worked on, by itself.
void sample_line(const XyzzyOp& op, unsigned char* out) {
    const std::size_t x0 = std::size_t(op.win.x), x1 = x0 + std::size_t(op.win.width);
    for (unsigned p = op.first_worked; p < op.first_worked + op.worked; ++p) {
        unsigned char* plane = out + op.offsets[p];
        if (op.in.depths[p] == 8) {
            // A local pointer: the stores through plane may alias the vector's own pointer,
            // which would otherwise be reloaded after every byte.
            const std::uint8_t* table = op.table8.data();
            for (std::size_t x = x0; x < x1; ++x) plane[x] = table[plane[x]];
        } else if (op.in.depths[p] == 16) {
            for (std::size_t x = x0; x < x1; ++x) {
                std::uint16_t s;
                std::memcpy(&s, plane + 2 * x, 2);
                s = op.table16[s];
                std::memcpy(plane + 2 * x, &s, 2);
            }
        }
    }
}

// The line whose pixels the kernel asks for: two on arrive in time on a loaded machine, and
// only the first two lines of a chunk go unasked.
constexpr int ahead_lines = 2;

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        XyzzyOp& op = op_of(st);
        const QEngChunk in = op.c.in_chunk;
        if (op.pass) {
            op.c.out_chunk = in;
            return 1;
        }
        const std::size_t line_bytes = op.in.total_bytes;
        if (in.lines < 0 || in.bytes < 0 || (in.bytes > 0 && in.data == nullptr) ||
            std::uint64_t(in.lines) * line_bytes > std::uint64_t(in.bytes))
            return fail(st, msg::chunks, 0, "QEngXyzzy:  Error getting input chunk.");
        if (!opkit::reserve(op.c, std::size_t(in.bytes)))
            return fail(st, msg::allocation, 0, "QEngXyzzy: Can't allocate %d lines of output.", in.lines);
        unsigned char* out = op.c.buffer;
        // The bytes past the lines go as they came; each line is written once.
        const std::size_t body = std::size_t(in.lines) * line_bytes;
        if (std::size_t(in.bytes) > body) std::memcpy(out + body, in.data + body, std::size_t(in.bytes) - body);
        const long top = op.win.y, bottom = long(op.win.y) + op.win.height;
        for (int l = 0; l < in.lines; ++l) {
            const long y = ++op.line;
            const std::size_t at = std::size_t(l) * line_bytes;
            const bool inside = y >= top && y < bottom && op.win.width > 0;
            if (inside && op.by_blocks) {
                // The planes are read side by side, streams of one line each, too
                // short for the processor to learn: the kernel asks for a later
                // line's pixels as it works this one's.
                const int later = std::min(ahead_lines, in.lines - 1 - l);
                replace_line(op, in.data + at, out + at, std::size_t(later) * line_bytes);
                continue;
            }
            std::memcpy(out + at, in.data + at, line_bytes);
            if (!inside) continue;
            if (op.mode == Mode::image)
                image_line(op, in.data + at, out + at);
            else
                sample_line(op, out + at);
        }
        QEngChunk& o = op.c.out_chunk;
        o = in;
        o.data = out;
        return 1;
    });
}

const char* const xyzzy_args[] = {"mapfile:s", "incolor:#i", "outcolor:#i", "window:wi", "fwindow:wf",
                                  "omega:",    "mask:",      "mapvalues:",  "input:h",   nullptr};
const int xyzzy_depths[] = {8, 16, -1};
const char* const xyzzy_tests[] = {
    "pattern -wedge 0 0 0 0 0 0 255 255 255 255 255 255 -dimension 509 511 : xyzzy -incolor 127 127 127 -outcolor 0 "
    "0 0 : crc -expect 1793",
    "pattern -constant 120 128 138 -dime 100 100 : xyzzy -incolor 120 128 138 -outcolor 255 100 10 -win 20 20 40 40 "
    ": crc -expect 18048",
    nullptr};
const char* const xyzzy_categories[] = {"corrector", "colorizers", nullptr};

int refuse_code(QEngState* st, msg m, const char* text) { return fail(st, m, -1, "%s", text); }

// The map text: the pairs themselves when it holds a space, else the file it names.
int read_map(QEngState* st, const char* text, std::string& out) {
    if (std::strchr(text, ' ') != nullptr) {
        out = text;
        return 1;
    }
    // A folder opens and reads as no pairs.
    SmallFile file = read_small_file_checked(text);
    if (file.fault == SmallFile::Fault::open) return refuse_code(st, msg::file_open, "Could not open Mapfile,");
    out += file.bytes;
    return 1;
}

// Makes colours of f values each from a flat list.
std::vector<XyzzyColour> colours_of(const opkit::List<int>& values, unsigned f) {
    std::vector<XyzzyColour> list(std::size_t(values.count()) / f);
    for (std::size_t k = 0; k < list.size(); ++k) {
        list[k].count = int(f);
        for (unsigned i = 0; i < f; ++i) list[k].values[i] = values[int(k * f + i)];
    }
    return list;
}

// Every value count of a side is 1 or n.
bool counts_are(const std::vector<XyzzyColour>& list, int n) {
    return std::all_of(list.begin(), list.end(), [n](const XyzzyColour& c) { return c.count == 1 || c.count == n; });
}
bool counts_exactly(const std::vector<XyzzyColour>& list, int n) {
    return std::all_of(list.begin(), list.end(), [n](const XyzzyColour& c) { return c.count == n; });
}

// A colour of one value stands for that value in every image part.
void widen(std::vector<XyzzyColour>& list, unsigned parts) {
    for (XyzzyColour& c : list)
        if (c.count == 1)
            for (unsigned p = 1; p < parts && p < unsigned(XyzzyColour::max_values); ++p) c.values[p] = c.values[0];
    for (XyzzyColour& c : list)
        if (c.count == 1 && parts > 1) c.count = int(std::min<unsigned>(parts, XyzzyColour::max_values));
}

// Replaces the map entries that equal an input colour (values past a colour's count are 0)
// by its pair, and saves the map into the output header.
int edit_colormap(XyzzyOp& op, QEngState* st, QEngColormap* cm, QEngHeaderStruct* out) {
    int entries = 0, channels = 0;
    QEngGetColormapData(cm, &entries, &channels, nullptr, nullptr, nullptr, nullptr);
    std::vector<std::int32_t> entry(static_cast<std::size_t>(channels));
    const auto value = [](const XyzzyColour& c, int ch) { return ch < c.count ? c.values[ch] : 0; };
    for (int i = 0; i < entries; ++i) {
        if (QEngGetColormapValue(cm, i, entry.data()) != 1)
            return refuse_code(st, msg::input_format, "QEngXyzzy: Error retrieving colormap.");
        for (std::size_t k = 0; k < op.ins.size(); ++k) {
            bool equal = true;
            for (int ch = 0; ch < channels && equal; ++ch) equal = entry[std::size_t(ch)] == value(op.ins[k], ch);
            if (!equal) continue;
            for (int ch = 0; ch < channels; ++ch) entry[std::size_t(ch)] = value(paired(op, k), ch);
            if (QEngSetColormapValue(cm, i, entry.data()) != 1)
                return refuse_code(st, msg::input_format, "QEngXyzzy: Error retrieving colormap.");
            break;
        }
    }
    if (QEngSaveColormap(out, cm) != 1) return refuse_code(st, msg::input_format, "QEngXyzzy: Error saving colormap.");
    return 1;
}

int init(XyzzyOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngXyzzy";
    int has_map = 0, has_in = 0, has_out = 0, omega = 0, mask = 0, mapvalues = 0, has_input = 0;
    opkit::Text map;
    opkit::List<int> incolor, outcolor;
    opkit::WindowArgs w;
    void* input = nullptr;
    if (opkit::parse_args(argv, xyzzy_args,
                          {{&has_map, &map},
                           {&has_in, &incolor},
                           {&has_out, &outcolor},
                           {&w.has_window, &w.window},
                           {&w.has_fwindow, &w.fwindow},
                           {&omega},
                           {&mask},
                           {&mapvalues},
                           {&has_input, &input}}) != 1)
        return refuse_code(st, msg::arguments, "QEngXyzzy:  Error parsing arguments.");
    const int inputs = count_headers(has_input ? input : nullptr);
    if (inputs == 0) return refuse_code(st, msg::headers, "QEngXyzzy:  Requires input headers.");
    if (inputs != 1) return fail(st, msg::headers, -1, "QEngXyzzy:  Expected 1 headers but got %d.", inputs);
    QEngHeaderStruct* in = static_cast<QEngHeaderStruct**>(input)[0];

    const bool mapped = in->photometry == QENG_COLOR_BUILD_MAP || in->photometry == QENG_COLOR_MAP;
    ColormapPtr cm;
    int channels = 0;
    if (mapped) {
        if (w.has_window || w.has_fwindow)
            return refuse_code(st, msg::arguments, "QEngXyzzy:  Can't window a mapped image (yet).");
        QEngColormap* loaded = nullptr;
        const int got = colour::load_colormap(in, &loaded);
        cm.reset(loaded);
        if (got < 0) throw std::bad_alloc();
        if (got != 1 || QEngGetColormapData(cm.get(), nullptr, &channels, nullptr, nullptr, nullptr, nullptr) != 1 ||
            channels < 1)
            return refuse_code(st, msg::input_format, "QEngXyzzy: Error retrieving colormap.");
    }
    op.mode = omega ? Mode::extra : mask ? Mode::mask : Mode::image;
    const unsigned f = omega ? 1u : mask ? in->maskParts : (mapped && mapvalues) ? unsigned(channels) : in->imageParts;
    // A mask mode without masks has no parts whose depth could be taken.
    if (f == 0 || f > unsigned(XyzzyColour::max_values))
        return refuse_code(st, msg::input_format, "QEngXyzzy:  Image must be 8bpp or 16bpp");
    if (has_in && incolor.count() % int(f) != 0)
        return refuse_code(st, msg::arguments, "QEngXyzzy: Not enough input values. ");
    if (has_out && outcolor.count() % int(f) != 0)
        return refuse_code(st, msg::arguments, "QEngXyzzy: Not enough output values. ");

    if (has_map) {
        std::string text, error;
        if (const int r = read_map(st, map.get() != nullptr ? map.get() : "", text); r != 1) return r;
        if (parse_xyzzy_map(text, op.ins, op.outs, error) != 1) return QEngSetError(st, -1, "%s", error.c_str());
    } else {
        if (has_in && !has_out) return refuse_code(st, msg::arguments, "QEngXyzzy:  Input color given, but no output color.");
        if (has_out && !has_in) return refuse_code(st, msg::arguments, "QEngXyzzy:  Output color given, but no input color.");
        op.ins = colours_of(incolor, f);
        op.outs = colours_of(outcolor, f);
    }
    if (!op.ins.empty() && op.outs.size() != op.ins.size() && op.outs.size() != 1)
        return refuse_code(st, msg::arguments, "QEngXyzzy:  Must have equal number, or 1 of output value(s).");
    const bool side_modes = op.mode != Mode::image;
    if (!side_modes) {
        widen(op.ins, in->imageParts);
        widen(op.outs, in->imageParts);
    }

    // No format line is given: the interleave is the operation's own check. The depths,
    // which the mode decides, are judged after.
    const opkit::InputRules shape =
        opkit::InputRules()
            .dimensions_text("QEngXyzzy: Expected two-dimensional image")
            .own_text("QEngXyzzy: Needs scanline interleave",
                      [](const QEngHeaderStruct& h) { return h.interleave == QENG_INTERLEAVE_SCANLINE; });
    if (const int r = opkit::accept(st, nullptr, *in, shape, op.in); r != 1) return r;
    const unsigned image = in->imageParts, masks = in->maskParts, extra = in->extraParts;
    const std::uint64_t parts = std::uint64_t{image} + masks + extra;
    const auto uniform = [&](unsigned from, unsigned n) {
        if (n == 0 || from + n > QENG_HDR_MAX_PARTS) return n == 0;
        const unsigned d = in->bitsPerSample[from];
        return (d == 8 || d == 16) &&
               std::all_of(in->bitsPerSample + from, in->bitsPerSample + from + n, [d](std::uint32_t b) { return b == d; });
    };
    const bool depths_ok = parts <= QENG_HDR_MAX_PARTS &&
                           (op.mode == Mode::image  ? (mapped || (image > 0 && uniform(0, image)))
                            : op.mode == Mode::extra ? uniform(image + masks, extra)
                                                     : (in->bitsPerSample[image] == 8 || in->bitsPerSample[image] == 16));
    if (!depths_ok) return refuse_code(st, msg::input_format, "QEngXyzzy:  Image must be 8bpp or 16bpp");
    if (in->compression != 0) return refuse_code(st, msg::input_format, "QEngXyzzy:  Needs uncompressed image");
    const opkit::InputRules refusals =
        opkit::InputRules().line_bytes_text("QEngXyzzy: Line bytes of the input do not hold its pixels");
    if (const int r = opkit::accept(st, nullptr, *in, refusals, op.in); r != 1) return r;
    for (unsigned s = 1; s < op.in.separations; ++s) op.offsets[s] = op.offsets[s - 1] + op.in.line_bytes[s - 1];

    if (const int r = opkit::resolve_window(st, "QEngXyzzy: ", w, int(in->dims[0]), int(in->dims[1]), false, *in, op.win);
        r != 1)
        return r;

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return refuse_code(st, msg::allocation, "QEngXyzzy:  Error creating output headers.");
    op.c.headers[0] = out;
    op.line = -1;

    if (mapped) {
        if (!counts_are(op.ins, channels))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of input values\n");
        if (!counts_are(op.outs, channels))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of output values\n");
        op.mode = Mode::colormap;
        op.pass = true;
        return edit_colormap(op, st, cm.get(), out);
    }
    if (op.mode == Mode::mask) {
        if (!counts_exactly(op.ins, 1) || !counts_exactly(op.outs, 1))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of input values for mask/omega\n");
    } else if (op.mode == Mode::extra || !has_map) {
        const int n = op.mode == Mode::extra ? 1 : int(image);
        if (!(op.mode == Mode::extra ? counts_exactly(op.ins, n) : counts_are(op.ins, n)))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of input values\n");
        if (!(op.mode == Mode::extra ? counts_exactly(op.outs, n) : counts_are(op.outs, n)))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of output values\n");
    } else {
        if (!counts_are(op.ins, int(image)))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of input values in mapfile\n");
        if (!counts_are(op.outs, int(image)))
            return refuse_code(st, msg::processing, "QEngXyzzy: Wrong number of output values in mapfile.\n");
    }

    if (op.mode == Mode::image) {
        op.image_parts = image;
        const std::uint32_t cut = in->bitsPerSample[0] == 8 ? 0xff : 0xffff;
        for (const XyzzyColour& c : op.ins) {
            for (unsigned p = 0; p < image; ++p) op.in_samples.push_back(std::uint16_t(std::uint32_t(c.values[p]) & cut));
            const std::uint16_t first = op.in_samples[op.in_samples.size() - image];
            if (std::find(op.firsts.begin(), op.firsts.end(), first) == op.firsts.end()) op.firsts.push_back(first);
        }
        for (const XyzzyColour& c : op.outs)
            for (unsigned p = 0; p < image; ++p) op.out_samples.push_back(std::uint16_t(std::uint32_t(c.values[p]) & cut));
        op.by_blocks =
            in->bitsPerSample[0] == 8 && op.ins.size() < 255 && std::size_t(op.win.width) >= xyzzy_block_pixels;
        op.unit = xyzzy_unit();
        op.pairs = XyzzyPairs{op.in_samples.data(), op.out_samples.data(), op.ins.size(), image, op.outs.size() == 1};
    } else {
        op.first_worked = op.mode == Mode::mask ? image : image + masks;
        op.worked = op.mode == Mode::mask ? masks : extra;
        op.table8.resize(256);
        op.table16.resize(65536);
        for (std::uint32_t v = 0; v < 65536; ++v) {
            op.table16[v] = std::uint16_t(v);
            if (v < 256) op.table8[v] = std::uint8_t(v);
        }
        // Filled from the last pair back, so the first input colour that matches wins.
        for (std::size_t k = op.ins.size(); k-- > 0;) {
            const std::uint32_t from = std::uint32_t(op.ins[k].values[0]), to = std::uint32_t(paired(op, k).values[0]);
            op.table8[from & 0xff] = std::uint8_t(to);
            op.table16[from & 0xffff] = std::uint16_t(to);
        }
    }
    out->minimumChunk = std::uint32_t(std::min<std::size_t>(op.in.total_bytes, 0xffffffffu));
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngXyzzy(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<XyzzyOp>(state, process, [&](XyzzyOp& op) { return init(op, argv); });
}

extern const QEngFuncDesc xyzzy_descriptor = opkit::Describe("xyzzy", "QEngXyzzy", QEngXyzzy)
                                                 .args(xyzzy_args)
                                                 .bit_depths(xyzzy_depths)
                                                 .synchronous(false)
                                                 .interleaves(1)
                                                 .tests(xyzzy_tests)
                                                 .about("replace one or more colors of an image with new colors", nullptr)
                                                 .categories(xyzzy_categories);

}  // namespace imgforge::colour_ops
