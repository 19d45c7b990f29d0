// The block permutation operation "permute": the image is cut into input blocks of
// iwidth x iheight pixels and each becomes an output block of owidth x oheight pixels,
// every output pixel being one pixel of its input block chosen by a table read from a text
// file. Exports the init point QEngPermute, reached by name.
//
// The table file is outside data: its sizes are checked against the image and against
// 2^31 before anything is sized from them, and every entry against the block. One block
// row is made per step of the single-vector shape, straight from the iheight input lines
// the shape offers, so no block buffer is copied.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "core/messages.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "ipshared/i_vector.h"
#include "ops/geometry/permute.h"
#include "ops/geometry/weightfile.h"
#include "qeng_argv.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"

namespace imgforge {
namespace permute {
namespace {

using Unit = convpipe::ip::KernelUnit;

Unit unit() { return convpipe::ip::kernel_unit(); }

}  // namespace

LinePlan make_plan(std::uint32_t iwidth, std::uint32_t owidth, const std::uint32_t* entries) {
    LinePlan p;
    p.iwidth = iwidth;
    p.owidth = owidth;
    p.row.resize(owidth);
    p.col.resize(owidth);
    for (std::uint32_t t = 0; t < owidth; ++t) {
        p.row[t] = entries[t] / iwidth;
        p.col[t] = entries[t] % iwidth;
    }
    // A group is as many whole blocks as fit a vector both in the input and in the output.
    const auto tables = [&](std::uint32_t bytes, std::uint32_t& group, std::vector<LinePlan::Lane>& lanes,
                            unsigned char unused) {
        group = iwidth <= bytes && owidth <= bytes ? std::min(bytes / iwidth, bytes / owidth) : 0;
        if (group == 0) return;
        // A lane per input line drawn on, in the order the block's pixels first draw on them:
        // at most one per output pixel. Each pixel's lane is found once, not once a block.
        lanes.reserve(owidth);
        for (std::uint32_t t = 0; t < owidth; ++t) {
            std::size_t l = 0;
            while (l < lanes.size() && lanes[l].row != p.row[t]) ++l;
            if (l == lanes.size()) {
                LinePlan::Lane fresh{};
                fresh.row = p.row[t];
                std::memset(fresh.index, unused, sizeof fresh.index);
                lanes.push_back(fresh);
            }
            for (std::uint32_t g = 0, i = t; g < group; ++g, i += owidth) {
                lanes[l].index[i] = static_cast<unsigned char>(g * iwidth + p.col[t]);
                lanes[l].mask |= std::uint64_t{1} << i;
            }
        }
    };
    tables(16, p.group16, p.lanes16, 0x80);
    // Only the AVX-512 kernel reads the 64-byte tables; a set-up call per page makes them.
    if (unit() == Unit::avx512) tables(64, p.group64, p.lanes64, 0);
    return p;
}

namespace {

void line_plain(const LinePlan& p, const unsigned char* const* lines, std::size_t offset, unsigned char* out,
                std::size_t blocks) {
    const std::size_t iw = p.iwidth, ow = p.owidth;
    for (std::size_t t = 0; t < ow; ++t) {
        const unsigned char* src = lines[p.row[t]] + offset + p.col[t];
        unsigned char* to = out + t;
        for (std::size_t b = 0; b < blocks; ++b) to[b * ow] = src[b * iw];
    }
}

#if defined(__x86_64__)
// Two groups a step, one in each 16-byte half, drawing on N lines (0: any number, the
// tables read each step); a store's bytes past its group's are rewritten by the next group
// or the portable tail, as every vector load and store stays inside the extents. The first
// block not made.
template <int N>
__attribute__((target("avx2"))) std::size_t groups_avx2(const LinePlan& p, const unsigned char* const* lines,
                                                        std::size_t offset, unsigned char* out, std::size_t blocks) {
    const std::size_t k = p.group16, iw = p.iwidth, ow = p.owidth;
    const std::size_t in_end = blocks * iw, out_end = blocks * ow;
    const std::size_t n = N > 0 ? std::size_t(N) : p.lanes16.size();
    const LinePlan::Lane* lanes = p.lanes16.data();
    constexpr int held = N > 0 ? N : 1;
    const unsigned char* src[held];
    __m256i index[held];
    for (int l = 0; l < N; ++l) {
        src[l] = lines[lanes[l].row] + offset;
        index[l] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[l].index)));
    }
    const auto source = [&](std::size_t l) { return N > 0 ? src[l] : lines[lanes[l].row] + offset; };
    const auto table = [&](std::size_t l) __attribute__((target("avx2"))) {
        return N > 0 ? index[l]
                     : _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[l].index)));
    };
    std::size_t b = 0;
    if (k * iw == 16 && k * ow == 16 && in_end >= 32) {
        // Equal block widths: a block's bytes sit at the same offset in its input and output
        // lines, and two groups are one 32-byte load a line and one store, the same bytes as
        // the two halves below. Four such steps a pass: one load a step kept too few loads
        // in flight and ran a third slower than a copy of the lines. The line's end is one
        // step more, ending on its last byte and rewriting bytes already made with the same
        // values, in place of the narrow steps and the portable tail, which took a fifth
        // of a 1065-byte line's time.
        std::size_t at = 0;
        for (; at + 128 <= in_end; at += 128) {
            __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
            for (std::size_t l = 0; l < n; ++l) {
                const auto* from = reinterpret_cast<const __m256i*>(source(l) + at);
                const __m256i t = table(l);
                acc0 = _mm256_or_si256(acc0, _mm256_shuffle_epi8(_mm256_loadu_si256(from), t));
                acc1 = _mm256_or_si256(acc1, _mm256_shuffle_epi8(_mm256_loadu_si256(from + 1), t));
                acc2 = _mm256_or_si256(acc2, _mm256_shuffle_epi8(_mm256_loadu_si256(from + 2), t));
                acc3 = _mm256_or_si256(acc3, _mm256_shuffle_epi8(_mm256_loadu_si256(from + 3), t));
            }
            auto* to = reinterpret_cast<__m256i*>(out + at);
            _mm256_storeu_si256(to, acc0);
            _mm256_storeu_si256(to + 1, acc1);
            _mm256_storeu_si256(to + 2, acc2);
            _mm256_storeu_si256(to + 3, acc3);
        }
        for (;;) {
            // Whole 32-byte steps, then the one ending on the line's last byte.
            if (at >= in_end) break;
            if (at + 32 > in_end) at = in_end - 32;
            __m256i acc = _mm256_setzero_si256();
            for (std::size_t l = 0; l < n; ++l) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source(l) + at));
                acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(v, table(l)));
            }
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), acc);
            at += 32;
        }
        return blocks;
    }
    for (; (b + k) * iw + 16 <= in_end && (b + k) * ow + 16 <= out_end; b += 2 * k) {
        __m256i acc = _mm256_setzero_si256();
        for (std::size_t l = 0; l < n; ++l) {
            const unsigned char* from = source(l);
            const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(from + (b + k) * iw),
                                                  reinterpret_cast<const __m128i*>(from + b * iw));
            acc = _mm256_or_si256(acc, _mm256_shuffle_epi8(v, table(l)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * ow), _mm256_castsi256_si128(acc));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (b + k) * ow), _mm256_extracti128_si256(acc, 1));
    }
    for (; b * iw + 16 <= in_end && b * ow + 16 <= out_end; b += k) {
        __m128i acc = _mm_setzero_si128();
        for (std::size_t l = 0; l < n; ++l) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source(l) + b * iw));
            acc = _mm_or_si128(acc, _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lanes[l].index))));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + b * ow), acc);
    }
    return b;
}

// Equal block widths that divide 16 with every byte of the line from one input line: the
// line is that input line shuffled in place, 32 bytes a step, four steps a pass, and one
// step ending on its last byte. Mirrors and swaps take it on every line; the general
// kernel's walk over its tables and lines costs more than the shuffle of a short line.
// A step may start at any whole block, as the table repeats every block: from 64 bytes on,
// one unaligned step at the start and the rest stored on 32-byte boundaries where a whole
// block starts there (output lines lie at any offset, and a store splitting a cache line
// every other step cost more than the shuffles). Each step asks for the input ahead bytes
// on (an address only, it may lie past the lines; 0 asks for nothing new): a block row's
// lines are read out of order, one block row's length ahead is the same line of the next,
// and with the hardware's prefetch alone a grey page's run took 8% longer.
__attribute__((target("avx2"), always_inline)) inline void one_line_body(const unsigned char* from, unsigned char* out,
                                                                         std::size_t bytes, const unsigned char* index,
                                                                         std::size_t block_bytes, std::size_t ahead) {
    const __m256i t = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(index)));
    std::size_t at = 0;
    // A width dividing 16 is a power of two: a mask, not a division a line.
    if (const std::size_t head = (32 - (reinterpret_cast<std::uintptr_t>(out) & 31)) & 31;
        bytes >= 64 && (head & (block_bytes - 1)) == 0 && head != 0) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_shuffle_epi8(v, t));
        at = head;
    }
    for (; at + 128 <= bytes; at += 128) {
        const auto* s = reinterpret_cast<const __m256i*>(from + at);
        auto* d = reinterpret_cast<__m256i*>(out + at);
        const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(from + at) + ahead;
        _mm_prefetch(reinterpret_cast<const char*>(next), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(next + 64), _MM_HINT_T0);
        const __m256i a = _mm256_shuffle_epi8(_mm256_loadu_si256(s), t);
        const __m256i b = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 1), t);
        const __m256i c = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 2), t);
        const __m256i e = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 3), t);
        _mm256_storeu_si256(d, a);
        _mm256_storeu_si256(d + 1, b);
        _mm256_storeu_si256(d + 2, c);
        _mm256_storeu_si256(d + 3, e);
    }
    while (at < bytes) {
        if (at + 32 > bytes) at = bytes - 32;
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + at));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), _mm256_shuffle_epi8(v, t));
        at += 32;
    }
}

// The kernel on its own, for lines made one at a time.
__attribute__((target("avx2"), noinline)) void one_line_avx2(const unsigned char* from, unsigned char* out,
                                                             std::size_t bytes, const unsigned char* index,
                                                             std::size_t block_bytes, std::size_t ahead) {
    one_line_body(from, out, bytes, index, block_bytes, ahead);
}

// The plan's line is one input line shuffled in place (one_line_avx2's case).
bool one_shuffle(const LinePlan& p) {
    return p.lanes16.size() == 1 && p.group16 * p.iwidth == 16 && p.group16 * p.owidth == 16;
}

// Makes the line by one_line_avx2 where the plan's line is one input line shuffled and
// holds a step; false where it does not. Every vector kernel takes such lines so: on
// AVX-512 the masked 64-byte steps ran a grey page's mirror a third slower. The kernels'
// entry is not told how its lines lie: nothing is asked ahead.
bool shuffled(const LinePlan& p, const unsigned char* const* lines, std::size_t offset, unsigned char* out,
              std::size_t blocks) {
    if (!one_shuffle(p) || blocks * p.iwidth < 32) return false;
    one_line_avx2(lines[p.lanes16[0].row] + offset, out, blocks * p.iwidth, p.lanes16[0].index, p.iwidth, 0);
    return true;
}

__attribute__((target("avx2"))) void line_avx2(const LinePlan& p, const unsigned char* const* lines,
                                               std::size_t offset, unsigned char* out, std::size_t blocks) {
    if (p.group16 == 0) return line_plain(p, lines, offset, out, blocks);
    if (shuffled(p, lines, offset, out, blocks)) return;
    std::size_t b = 0;
    switch (p.lanes16.size()) {
        case 1: b = groups_avx2<1>(p, lines, offset, out, blocks); break;
        case 2: b = groups_avx2<2>(p, lines, offset, out, blocks); break;
        case 3: b = groups_avx2<3>(p, lines, offset, out, blocks); break;
        default: b = groups_avx2<0>(p, lines, offset, out, blocks);
    }
    if (b < blocks) line_plain(p, lines, offset + b * p.iwidth, out + b * p.owidth, blocks - b);
}

inline std::uint64_t low_bytes(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// One group of the output line from block b: only the load mask's bytes of each line are
// read and the store mask's bytes written.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void group_avx512(
    const LinePlan& p, const unsigned char* const* lines, std::size_t offset, unsigned char* out, std::size_t b,
    __mmask64 load, __mmask64 store) {
    __m512i acc = _mm512_setzero_si512();
    for (const LinePlan::Lane& lane : p.lanes64) {
        const __m512i v = _mm512_maskz_loadu_epi8(load, lines[lane.row] + offset + b * p.iwidth);
        acc = _mm512_mask_permutexvar_epi8(acc, lane.mask, _mm512_loadu_si512(lane.index), v);
    }
    _mm512_mask_storeu_epi8(out + b * p.owidth, store, acc);
}

// The whole groups of a line drawing on N lines, the tables held in registers.
template <int N>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::size_t groups_avx512(
    const LinePlan& p, const unsigned char* const* lines, std::size_t offset, unsigned char* out, std::size_t blocks) {
    const std::size_t k = p.group64, step_in = k * p.iwidth, step_out = k * p.owidth;
    const __mmask64 load = low_bytes(step_in), store = low_bytes(step_out);
    const unsigned char* src[N];
    __m512i index[N];
    __mmask64 mask[N];
    for (int l = 0; l < N; ++l) {
        src[l] = lines[p.lanes64[l].row] + offset;
        index[l] = _mm512_loadu_si512(p.lanes64[l].index);
        mask[l] = p.lanes64[l].mask;
    }
    std::size_t b = 0, in_at = 0, out_at = 0;
    for (; b + k <= blocks; b += k, in_at += step_in, out_at += step_out) {
        __m512i acc = _mm512_setzero_si512();
        for (int l = 0; l < N; ++l) {
            // The lines come a few at a time between the shape's work, too briefly for the
            // hardware's prefetch to get ahead: ask 1 KB ahead (an address only, it may lie
            // past the line).
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(src[l] + in_at) + 1024),
                         _MM_HINT_T0);
            acc = _mm512_mask_permutexvar_epi8(acc, mask[l], index[l], _mm512_maskz_loadu_epi8(load, src[l] + in_at));
        }
        // The output lines are mostly not in cache: ask for them owned, 512 bytes ahead.
        _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(out + out_at) + 512),
                     _MM_HINT_ET0);
        _mm512_mask_storeu_epi8(out + out_at, store, acc);
    }
    return b;
}

// One group a step, the last (of fewer blocks) through narrower masks.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void line_avx512(const LinePlan& p,
                                                                         const unsigned char* const* lines,
                                                                         std::size_t offset, unsigned char* out,
                                                                         std::size_t blocks) {
    const std::size_t k = p.group64, iw = p.iwidth, ow = p.owidth;
    if (k == 0) return line_plain(p, lines, offset, out, blocks);
    if (shuffled(p, lines, offset, out, blocks)) return;
    std::size_t b = 0;
    switch (p.lanes64.size()) {
        case 1: b = groups_avx512<1>(p, lines, offset, out, blocks); break;
        case 2: b = groups_avx512<2>(p, lines, offset, out, blocks); break;
        case 3: b = groups_avx512<3>(p, lines, offset, out, blocks); break;
        case 4: b = groups_avx512<4>(p, lines, offset, out, blocks); break;
        default: {
            const __mmask64 load = low_bytes(k * iw), store = low_bytes(k * ow);
            for (; b + k <= blocks; b += k) group_avx512(p, lines, offset, out, b, load, store);
        }
    }
    if (b < blocks)
        group_avx512(p, lines, offset, out, b, low_bytes((blocks - b) * iw), low_bytes((blocks - b) * ow));
}
#endif

}  // namespace

LineKernel plain_line_kernel() { return line_plain; }

LineKernel line_kernel() {
#if defined(__x86_64__)
    switch (unit()) {
        case Unit::avx512: return line_avx512;
        case Unit::avx2: return line_avx2;
        case Unit::scalar: break;
    }
#endif
    return line_plain;
}

std::vector<LineKernel> usable_line_kernels() {
    std::vector<LineKernel> all{line_plain};
#if defined(__x86_64__)
    if (unit() != Unit::scalar) all.push_back(line_avx2);
    if (unit() == Unit::avx512) all.push_back(line_avx512);
#endif
    return all;
}

namespace {

// A block taller than this cannot be held: the output's rows of one block are made in one
// step of at most this many lines.
constexpr int max_oheight = 32;
constexpr std::int64_t size_limit = std::int64_t{1} << 31;

struct PermuteOp {
    opkit::OpHead head;
    int has_window, has_fwindow, has_file, has_input;
    QEngWin window;
    QEngFWin fwindow;
    opkit::Text file;
    void* input;
    opkit::Layout in, out;
    std::vector<LinePlan> plans;  // per output line of a block
    LineKernel kernel;
    // Per output line of a block: the input line of the block it is one shuffle of, where
    // a vector kernel is in use, else -1. Such lines go straight to the shuffle, not
    // through the kernel's entry and its checks of the plan a line at a time.
    std::vector<int> shuffled_from;
    std::vector<const unsigned char*> shuffle_index;  // their tables, where all_shuffled
    // Every line of the output is made whole by the one-line shuffle (the window, if any,
    // covers it, its blocks fill the lines and every line of a block is one shuffle): the
    // block rows then go straight to it, without the window's checks a line at a time.
    bool all_shuffled;
    // Where all_shuffled: a line's shuffled runs, and the bytes of each. Separations whose
    // lines are whole blocks in the input and the output lie end to end in both and take
    // the one table, so they are one run: three runs of a colour line each paid the
    // shuffle's head and its overlapping last step.
    unsigned shuffle_runs;
    std::size_t shuffle_bytes;
    std::size_t block_row_bytes;  // the input of a block row, as its lines lie in a chunk
    std::uint32_t iwidth, iheight, owidth, oheight;
    bool equal;
    std::uint32_t width, height, out_width, out_height;
    std::uint32_t x0, x1, y0, y1;  // the window, in output pixels (end exclusive)
    // Blocks of a window row: those wholly inside, full0 .. full1, go to the row kernel;
    // the partial ones at its ends, b0 .. head_end and tail0 .. b1, pixel by pixel.
    std::uint32_t b0, head_end, full0, full1, tail0, b1;
    std::uint32_t out_row;
};

const char* const permute_args[] = {"window:wi", "fwindow:wf", "file:s", "input:h", nullptr};
const char* const permute_formats[] = {
    "image(8) mask(0) omega(0) photometry(rgbLinear,sRGB) interleave(scanline) uniform(image) ", nullptr};
const char* const permute_categories[] = {"transformer", nullptr};

const opkit::InputRules permute_refusals =
    opkit::InputRules()
        .dimensions_text("Expected a two-dimensional image", {true, false, 0x7fffffffu})
        .type_text(opkit::header_type(QENG_HDR_TYPE_INTERNAL) | opkit::header_type(QENG_HDR_TYPE_IMAGE_EXT) |
                       opkit::header_type(QENG_HDR_TYPE_PIXELSTREAM),
                   "Expected a two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image must be scanline interleaved.")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("All image parts must be of the same bit depth and must be 8bpp.")
        .mask_depth_text("Image must have no mask parts.")
        .omega_depth_text("Image must have no extra parts.")
        .uniform_text("All image parts must be of the same bit depth and must be 8bpp.")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// Reads the table and checks it; 1, or the refusal's code with its text recorded.
int read_table(PermuteOp& op, QEngState* st) {
    const auto got = weightfile::read(op.file.get(), SIZE_MAX);
    if (!got) return fail(st, msg::file_open, -1, "Can't open permutation file.");
    const std::vector<int>& v = got->values;
    if (v.size() < 2) return fail(st, msg::file_open, -1, "Can't read iwidth and iheight for permutation.");
    if (v[0] < 1 || v[1] < 1) return fail(st, msg::arguments, -1, "iwidth and iheight are not both positive numbers.");
    if (std::uint32_t(v[0]) > op.width || std::uint32_t(v[1]) > op.height)
        return fail(st, msg::arguments, -1, "iwidth %d and iheight %d pass the image's %u x %u pixels.", v[0], v[1],
                    op.width, op.height);
    if (v.size() < 4) return fail(st, msg::file_open, -1, "Can't read owidth and oheight for permutation.");
    if (v[2] < 1 || v[3] < 1) return fail(st, msg::arguments, -1, "owidth and oheight are not both positive numbers.");
    op.iwidth = std::uint32_t(v[0]);
    op.iheight = std::uint32_t(v[1]);
    op.owidth = std::uint32_t(v[2]);
    op.oheight = std::uint32_t(v[3]);
    if (op.oheight > std::uint32_t(max_oheight))
        return fail(st, msg::arguments, -1,
                    "Resulting output image height is too large for the program to handle.  Output height must be "
                    "<= 32.");
    const std::int64_t in_block = std::int64_t(op.iwidth) * op.iheight;
    const std::int64_t out_block = std::int64_t(op.owidth) * op.oheight;
    const std::int64_t out_w = std::int64_t(op.width / op.iwidth) * op.owidth;
    const std::int64_t out_h = std::int64_t(op.height / op.iheight) * op.oheight;
    const std::int64_t out_line = out_w * op.in.parts;
    if (in_block >= size_limit || out_block >= size_limit || out_w >= size_limit || out_h >= size_limit ||
        out_line >= size_limit)
        return fail(st, msg::arguments, -1, "Permutation sizes %u x %u to %u x %u pass 2^31 pixels.", op.iwidth,
                    op.iheight, op.owidth, op.oheight);
    if (std::int64_t(v.size()) - 4 < out_block)
        return fail(st, msg::file_open, -1, "Unable to read in all of the permutation block.");
    std::vector<std::uint32_t> entries(static_cast<std::size_t>(out_block));
    for (std::int64_t k = 0; k < out_block; ++k) {
        const int e = v[std::size_t(4 + k)];
        if (e < 0 || e >= in_block)
            return fail(st, msg::arguments, -1, "Permutation entry %lld is %d, outside 0 .. %lld.",
                        static_cast<long long>(k), e, static_cast<long long>(in_block - 1));
        entries[std::size_t(k)] = std::uint32_t(e);
    }
    op.plans.clear();
    op.plans.reserve(op.oheight);
    for (std::uint32_t o = 0; o < op.oheight; ++o)
        op.plans.push_back(make_plan(op.iwidth, op.owidth, entries.data() + std::size_t(o) * op.owidth));
    op.kernel = line_kernel();
    op.shuffled_from.assign(op.oheight, -1);
#if defined(__x86_64__)
    if (op.kernel != line_plain)
        for (std::uint32_t o = 0; o < op.oheight; ++o)
            if (one_shuffle(op.plans[o])) op.shuffled_from[o] = int(op.plans[o].lanes16[0].row);
#endif
    op.out_width = std::uint32_t(out_w);
    op.out_height = std::uint32_t(out_h);
    op.equal = op.iwidth == op.owidth && op.iheight == op.oheight;
    return 1;
}

std::uint32_t round_half_up(double v) { return std::uint32_t(std::max(0.0, std::floor(v + 0.5))); }

// The window in output pixels: only with equal block sizes, clipped to the output.
void resolve_window(PermuteOp& op) {
    op.x0 = 0;
    op.y0 = 0;
    op.x1 = op.out_width;
    op.y1 = op.out_height;
    if (!op.equal) return;
    if (op.has_window) {
        QEngWin w = op.window;
        if (QEngCropWin(int(op.out_width), int(op.out_height), &w) == 0 || w.width <= 0 || w.height <= 0) {
            op.x1 = op.x0;
            return;
        }
        op.x0 = std::uint32_t(w.x);
        op.y0 = std::uint32_t(w.y);
        op.x1 = op.x0 + std::uint32_t(w.width);
        op.y1 = op.y0 + std::uint32_t(w.height);
    } else if (op.has_fwindow) {
        const double W = op.width, H = op.height;
        const QEngFWin& f = op.fwindow;
        op.x0 = std::min(round_half_up(W * f.x), op.out_width);
        op.x1 = std::min<std::uint64_t>(std::uint64_t(op.x0) + round_half_up(W * f.width), op.out_width);
        op.y0 = std::min(round_half_up(H * f.y), op.out_height);
        op.y1 = std::min<std::uint64_t>(std::uint64_t(op.y0) + round_half_up(H * f.height), op.out_height);
    }
}

// Found once, not a line at a time: the four divisions were an eighth of the time on a
// grey page.
void window_blocks(PermuteOp& op) {
    const std::uint32_t ow = op.owidth;
    op.b0 = op.x0 / ow;
    op.b1 = (op.x1 + ow - 1) / ow;
    op.full0 = (op.x0 + ow - 1) / ow;
    op.full1 = std::max(op.x1 / ow, op.full0);
    op.head_end = std::min(op.full0, op.b1);
    op.tail0 = std::max(op.full1, op.head_end);
}

// Output line j of the block row whose input lines are block.
void make_line(const PermuteOp& op, unsigned char* const* block, std::uint32_t j, unsigned char* dst) {
    const std::uint32_t r = op.out_row + j;
    const bool inside = r >= op.y0 && r < op.y1 && op.x1 > op.x0;
    const LinePlan& plan = op.plans[j];
    const std::uint32_t* rows = plan.row.data();
    const std::uint32_t* cols = plan.col.data();
    // A window over the whole output leaves nothing of the line as it was.
    const bool whole = inside && op.x0 == 0 && op.x1 == op.out_width;
    for (unsigned p = 0; p < op.in.separations; ++p) {
        unsigned char* out = dst + op.out.offsets[p];
        // With equal sizes the output line has the input's width: what the window leaves
        // is line j as it was.
        if (op.equal && !whole) copy_row_bytes(out, block[j] + op.in.offsets[p], op.out_width);
        if (!inside) continue;
        if (op.full1 > op.full0) {
            const std::size_t in_x = op.in.offsets[p] + std::size_t(op.full0) * op.iwidth;
            const std::size_t blocks = op.full1 - op.full0;
            unsigned char* to = out + std::size_t(op.full0) * op.owidth;
#if defined(__x86_64__)
            if (const int from = op.shuffled_from[j]; from >= 0 && blocks * op.iwidth >= 32)
                one_line_avx2(block[from] + in_x, to, blocks * op.iwidth, plan.lanes16[0].index, op.iwidth,
                              op.block_row_bytes);
            else
#endif
                op.kernel(plan, block, in_x, to, blocks);
        }
        const auto partial = [&](std::uint32_t b) {
            const std::size_t in_x = std::size_t(b) * op.iwidth + op.in.offsets[p];
            const std::uint32_t c0 = b * op.owidth;
            const std::uint32_t t0 = std::max(op.x0, c0) - c0, t1 = std::min(op.x1 - c0, op.owidth);
            for (std::uint32_t t = t0; t < t1; ++t) out[c0 + t] = block[rows[t]][in_x + cols[t]];
        };
        for (std::uint32_t b = op.b0; b < op.head_end; ++b) partial(b);
        for (std::uint32_t b = op.tail0; b < op.b1; ++b) partial(b);
    }
}

// The block rows at hand when every output line is a one-line shuffle (all_shuffled), in one
// loop with the lines' sources and tables held: looking them up through the plans a line at
// a time cost 2% of a grey page's run; the kernel is inlined, its call a line cost as much
// again. The block rows made.
#if defined(__x86_64__)
__attribute__((target("avx2")))
#endif
unsigned shuffle_block_rows(const PermuteOp& op, unsigned char* const* in, unsigned in_count, unsigned char* const* out,
                            unsigned out_count) {
#if defined(__x86_64__)
    // Held in locals: the stores may alias op as far as the compiler knows, and its fields
    // were read again for every line.
    const std::size_t bytes = op.shuffle_bytes, block = op.iwidth, ahead = op.block_row_bytes;
    const unsigned runs = op.shuffle_runs;
    const std::uint32_t ih = op.iheight, oh = op.oheight;
    const unsigned rows = std::min({(op.out_height - op.out_row) / oh, in_count / ih, out_count / oh});
    const int* from = op.shuffled_from.data();
    const unsigned char* const* index = op.shuffle_index.data();
    const std::size_t* in_at = op.in.offsets;
    const std::size_t* out_at = op.out.offsets;
    for (unsigned k = 0; k < rows; ++k, in += ih, out += oh)
        for (std::uint32_t j = 0; j < oh; ++j)
            for (unsigned p = 0; p < runs; ++p)
                one_line_body(in[from[j]] + in_at[p], out[j] + out_at[p], bytes, index[j], block, ahead);
    return rows;
#else
    (void)op, (void)in, (void)in_count, (void)out, (void)out_count;
    return 0;
#endif
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    PermuteOp& op = opkit::op_of<PermuteOp>(base);
    unsigned used = 0, made = 0;
    if (op.all_shuffled) {
        const unsigned rows = shuffle_block_rows(op, in_lines, in_count, out_lines, out_count);
        used = rows * op.iheight;
        made = rows * op.oheight;
        op.out_row += made;
    }
    while (op.out_row < op.out_height && in_count - used >= op.iheight && out_count - made >= op.oheight) {
        for (std::uint32_t j = 0; j < op.oheight; ++j) make_line(op, in_lines + used, j, out_lines[made + j]);
        used += op.iheight;
        made += op.oheight;
        op.out_row += op.oheight;
    }
    // Input lines past the last whole block row make no output: they are dropped.
    if (op.out_row >= op.out_height) used = in_count;
    *in_consumed = used;
    *in_held = in_count - used;
    *out_produced = made;
    return 1;
}

int begin_image(QEBase* base) {
    opkit::op_of<PermuteOp>(base).out_row = 0;
    return 1;
}

int init(PermuteOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    if (opkit::parse_args(argv, permute_args,
                          {{&op.has_window, &op.window}, {&op.has_fwindow, &op.fwindow}, {&op.has_file, &op.file},
                           {&op.has_input, &op.input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing arguments.");
    QEngHeaderStruct* in = opkit::only_input(op.has_input, op.input);
    if (in == nullptr) return opkit::refuse(st, msg::headers, "Requires only one input header.");
    if (const int r = opkit::accept(st, permute_formats, *in, permute_refusals, op.in); r != 1) return r;
    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.width = in->dims[0];
    op.height = in->dims[1];
    if (!op.has_file || !op.file) return opkit::refuse(st, msg::file_open, "Can't open permutation file.");
    if (const int r = read_table(op, st); r != 1) return r;
    out->dims[0] = op.out_width;
    out->dims[1] = op.out_height;
    if (!opkit::lay_out(*out, op.in.depths, op.out_width, 0, op.out))
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    opkit::size_chunks(*out, *in, op.in.total_bytes, op.out.total_bytes);
    op.block_row_bytes = std::size_t(op.iheight) * op.in.total_bytes;
    resolve_window(op);
    window_blocks(op);
    op.all_shuffled = op.x0 == 0 && op.y0 == 0 && op.x1 == op.out_width && op.y1 == op.out_height &&
                      op.full0 == 0 && op.full1 * op.owidth == op.out_width &&
                      std::size_t(op.full1) * op.iwidth >= 32 &&
                      std::all_of(op.shuffled_from.begin(), op.shuffled_from.end(), [](int f) { return f >= 0; });
    op.shuffle_index.clear();
    if (op.all_shuffled) {
        op.shuffle_index.reserve(op.plans.size());
        for (const LinePlan& plan : op.plans) op.shuffle_index.push_back(plan.lanes16[0].index);
        op.shuffle_bytes = std::size_t(op.full1) * op.iwidth;
        op.shuffle_runs = op.in.separations;
        bool whole = true;
        for (unsigned p = 0; p < op.in.separations; ++p)
            whole = whole && op.in.line_bytes[p] == op.shuffle_bytes && op.out.line_bytes[p] == op.shuffle_bytes;
        if (whole) {
            op.shuffle_bytes *= op.in.separations;
            op.shuffle_runs = 1;
        }
    }
    b->workCallback.svisvo = work;
    return QEBase_SVISVO(b, in, out, 0);
}

}  // namespace
}  // namespace permute

extern "C" int QEngPermute(QEngArgv argv, QEngState** state) {
    return opkit::run_op<permute::PermuteOp>(state, "permute", {permute::begin_image},
                                             [&](permute::PermuteOp& op) { return permute::init(op, argv); });
}

namespace permute {
extern const QEngFuncDesc descriptor = opkit::Describe("permute", "QEngPermute", QEngPermute)
                                           .args(permute_args)
                                           .interleaves(0xf)
                                           .formats(permute_formats)
                                           .about("shuffles pixels around on a block-by-block basis", "")
                                           .categories(permute_categories);
}  // namespace permute
}  // namespace imgforge
