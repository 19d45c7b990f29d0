// The replicate operation: tiles an image x times across and y times down, optionally
// mirroring every second copy across, flipping every second band upside down and shifting
// each band sideways against the one above. Exports the init point QEngReplicate.
//
// The first band goes out while the input arrives, then the others in pieces of the
// preferred chunk, one a call, the last marked last. A part of a tiled line is a stretch of
// its pattern: the input line (period one copy) or, under "xflip", the line then its mirror
// (period two), so a band shift is only a start offset into it and every output byte is
// written by a copy of a run or, in a mirrored copy, by a mirror. A copy is the input line
// cut to whole bytes.
//
// With one copy across and input lines that hold nothing past their pixels, an output line
// is its input line: the first band shows the input chunk's own lines (kept by the engine
// while they are read), copying none, unless it is itself the store.
//
// Later bands read a store. Without a shift every band is the first or the first flipped,
// so the first band is kept whole: a band that is not flipped goes out as its very lines,
// with no copy, a flipped one a copy a line. With a shift the store is the input, small
// enough to stay in the cache, and each line is tiled from it again.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <immintrin.h>

#include "core/byteorder.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_memory.h"

namespace imgforge {
namespace replicate {
namespace {

constexpr const char* op_name = "QEngReplicate";
constexpr unsigned max_parts = QENG_HDR_MAX_PARTS;

void free_bytes(unsigned char* p) { qeng_internal_free(p); }
using Bytes = opkit::Handle<unsigned char, free_bytes>;

struct ReplicateOp {
    opkit::ChunkOp c;
    int x, y;
    long long shift;       // per band, in pixels, within 0 .. 2 copy widths - 1
    long long band_shift;  // of the band being made
    bool xflip, yflip, flipped;
    unsigned parts;
    std::uint32_t width, height;
    std::size_t in_line;                    // bytes of one input line, all parts
    std::size_t in_offset[max_parts];       // of each part in an input line
    std::size_t len[max_parts];             // bytes of one copy of each part
    std::uint32_t bits[max_parts];
    std::size_t start[max_parts];           // of each part's band in its pattern, in bytes
    std::size_t out_line;                   // bytes of one output line, all parts
    std::size_t stored_line;                // bytes of a line of the store: out_line or in_line
    bool store_is_band;                     // the store is the first band, not the input
    bool lends;                             // the first band shows the input's lines
    bool aligned;                           // every start of the band being sent is 0
    std::uint32_t received;                 // input lines taken
    int bands;                              // bands sent whole
    std::uint32_t band_line;                // lines of the band being sent that are out
    std::uint32_t piece_lines;              // most lines a chunk of a later band holds
    Bytes store;                            // empty for a single band
    Bytes mirrored;                         // under "xflip", a part of a line mirrored
};

// The vector kernels: AVX2, or AVX-512 where the byte-permute unit serves (a 64-byte mirror
// is one permute there). Each has the scalar twin below.
using Unit = convpipe::ip::KernelUnit;

Unit unit() { return convpipe::ip::kernel_unit(); }

// Copies of n bytes, at least one vector, inline where a line's runs of a few hundred bytes
// would pay a call and a size dispatch each. The stores are aligned, as a store across two
// cache lines costs two: one unaligned store at the start, then a vector a step from the
// first aligned byte, the last step ending at the last byte.
__attribute__((target("avx2"))) void copy_avx2(unsigned char* dst, const unsigned char* src, std::size_t n) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
    std::size_t k = 32 - (reinterpret_cast<std::uintptr_t>(dst) & 31);
    for (; k + 32 <= n; k += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + k),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + k)));
    if (k < n)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n - 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - 32)));
}

__attribute__((target("avx512f,avx512bw"))) void copy_avx512(unsigned char* dst, const unsigned char* src,
                                                             std::size_t n) {
    _mm512_storeu_si512(dst, _mm512_loadu_si512(src));
    std::size_t k = 64 - (reinterpret_cast<std::uintptr_t>(dst) & 63);
    for (; k + 64 <= n; k += 64) _mm512_storeu_si512(dst + k, _mm512_loadu_si512(src + k));
    if (k < n) _mm512_storeu_si512(dst + n - 64, _mm512_loadu_si512(src + n - 64));
}

// The mirror of n bytes, at least one vector, at 1, 8 or 16 bits. Each vector of the output
// is the vector of the input that ends where it begins counted from the far end, its bytes
// (at 16 bits its pairs of bytes, at 1 bit also its bits) reversed; the stores are aligned
// as in the copies, where the sample bytes allow it.
__attribute__((target("avx2"))) __m256i reverse_avx2(__m256i v, unsigned bits) {
    const __m256i bytes = _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11,
                                           10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    const __m256i pairs = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10,
                                           11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    v = _mm256_permute4x64_epi64(v, 0x4e);
    v = _mm256_shuffle_epi8(v, bits == 16 ? pairs : bytes);
    if (bits == 1) {
        // Each nibble's bits reversed by table, the two nibbles swapped.
        const __m256i low_first = _mm256_setr_epi8(0x00, 0x80, 0x40, 0xc0, 0x20, 0xa0, 0x60, 0xe0, 0x10, 0x90, 0x50,
                                                   0xd0, 0x30, 0xb0, 0x70, 0xf0, 0x00, 0x80, 0x40, 0xc0, 0x20, 0xa0,
                                                   0x60, 0xe0, 0x10, 0x90, 0x50, 0xd0, 0x30, 0xb0, 0x70, 0xf0);
        const __m256i high_first = _mm256_srli_epi16(low_first, 4);
        const __m256i nibble = _mm256_set1_epi8(0x0f);
        v = _mm256_or_si256(_mm256_shuffle_epi8(low_first, _mm256_and_si256(v, nibble)),
                            _mm256_shuffle_epi8(_mm256_and_si256(high_first, nibble),
                                                _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble)));
    }
    return v;
}

// Output bytes q .. q + 31 of the mirror of n bytes.
__attribute__((target("avx2"))) inline void mirror_block_avx2(unsigned char* dst, const unsigned char* src,
                                                              std::size_t n, std::size_t q, unsigned bits) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + n - q - 32));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + q), reverse_avx2(v, bits));
}

__attribute__((target("avx2"))) void mirror_avx2(unsigned char* dst, const unsigned char* src, std::size_t n,
                                                 unsigned bits) {
    mirror_block_avx2(dst, src, n, 0, bits);
    std::size_t q = 32 - (reinterpret_cast<std::uintptr_t>(dst) & 31);
    if (bits == 16 && q % 2 != 0) q = 32;
    for (; q + 32 <= n; q += 32) mirror_block_avx2(dst, src, n, q, bits);
    if (q < n) mirror_block_avx2(dst, src, n, n - 32, bits);
}

struct alignas(64) Order {
    unsigned char v[64];
};
constexpr Order order(bool pairs) {
    Order o{};
    for (unsigned i = 0; i < 64; ++i) o.v[i] = static_cast<unsigned char>(pairs ? (63 - i) ^ 1u : 63 - i);
    return o;
}
constexpr Order reversed_bytes = order(false), reversed_pairs = order(true);
// Each 16-byte lane: the bits of the index nibble reversed, in the high nibble.
constexpr Order nibbles_reversed = [] {
    Order o{};
    for (unsigned i = 0; i < 64; ++i) {
        const unsigned x = i % 16;
        o.v[i] = static_cast<unsigned char>(((x & 1) << 7) | ((x & 2) << 5) | ((x & 4) << 3) | ((x & 8) << 1));
    }
    return o;
}();

// Output bytes q .. q + 63 of the mirror of n bytes, index reversing bytes or pairs.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) inline void mirror_block_avx512(
    unsigned char* dst, const unsigned char* src, std::size_t n, std::size_t q, __m512i index, unsigned bits) {
    // The masked form: the plain one reads an undefined vector, which GCC 12 takes for an
    // uninitialised one.
    __m512i v = _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, _mm512_loadu_si512(src + n - q - 64));
    if (bits == 1) {
        const __m512i low_first = _mm512_load_si512(nibbles_reversed.v);
        const __m512i nibble = _mm512_set1_epi8(0x0f);
        const __m512i high_first = _mm512_and_si512(_mm512_srli_epi16(low_first, 4), nibble);
        v = _mm512_or_si512(_mm512_shuffle_epi8(low_first, _mm512_and_si512(v, nibble)),
                            _mm512_shuffle_epi8(high_first, _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble)));
    }
    _mm512_storeu_si512(dst + q, v);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void mirror_avx512(unsigned char* dst, const unsigned char* src,
                                                                          std::size_t n, unsigned bits) {
    const __m512i index = _mm512_load_si512(bits == 16 ? reversed_pairs.v : reversed_bytes.v);
    mirror_block_avx512(dst, src, n, 0, index, bits);
    std::size_t q = 64 - (reinterpret_cast<std::uintptr_t>(dst) & 63);
    if (bits == 16 && q % 2 != 0) q = 64;
    for (; q + 64 <= n; q += 64) mirror_block_avx512(dst, src, n, q, index, bits);
    if (q < n) mirror_block_avx512(dst, src, n, n - 64, index, bits);
}

// Reverses the order of the pixels of a line of n bytes at depth bits.
void mirror_scalar(unsigned char* dst, const unsigned char* src, std::size_t n, unsigned bits) {
    static const auto table = [] {
        struct T {
            unsigned char v[256];
        } t{};
        for (unsigned b = 0; b < 256; ++b) {
            unsigned r = 0;
            for (unsigned i = 0; i < 8; ++i) r |= ((b >> i) & 1u) << (7 - i);
            t.v[b] = static_cast<unsigned char>(r);
        }
        return t;
    }();
    if (bits == 1 || bits == 8 || bits == 16) {
        // Eight bytes a step from the far end, their order reversed by a byte swap; at 16
        // bits the two bytes of each sample are put back in order, at 1 bit the bits of
        // each byte are reversed.
        constexpr std::uint64_t bytes_odd = 0x00ff00ff00ff00ffull;
        std::size_t k = 0;
        for (; k + 8 <= n; k += 8) {
            std::uint64_t v;
            std::memcpy(&v, src + k, 8);
            v = swap64(v);
            if (bits == 16) v = ((v >> 8) & bytes_odd) | ((v & bytes_odd) << 8);
            if (bits == 1) {
                v = ((v >> 1) & 0x5555555555555555ull) | ((v & 0x5555555555555555ull) << 1);
                v = ((v >> 2) & 0x3333333333333333ull) | ((v & 0x3333333333333333ull) << 2);
                v = ((v >> 4) & 0x0f0f0f0f0f0f0f0full) | ((v & 0x0f0f0f0f0f0f0f0full) << 4);
            }
            std::memcpy(dst + n - 8 - k, &v, 8);
        }
        if (bits == 16)
            for (; k + 2 <= n; k += 2) std::memcpy(dst + n - 2 - k, src + k, 2);
        for (; k < n; ++k) dst[n - 1 - k] = bits == 1 ? table.v[src[k]] : src[k];
        return;
    }
    if (bits % 8 == 0) {
        const std::size_t unit = bits / 8, count = n / unit;
        for (std::size_t k = 0; k < count; ++k) std::memcpy(dst + (count - 1 - k) * unit, src + k * unit, unit);
        return;
    }
    // Any other depth, sample by sample.
    const std::size_t count = n * 8 / bits;
    std::memset(dst, 0, n);
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t from = k * bits, to = (count - 1 - k) * bits;
        for (unsigned b = 0; b < bits; ++b) {
            const std::size_t s = from + b, d = to + b;
            if ((src[s / 8] >> (7 - s % 8)) & 1u) dst[d / 8] |= static_cast<unsigned char>(0x80u >> (d % 8));
        }
    }
}

// The kernels of a unit: copies and mirrors, and the least run the vector copy takes (0: none).
struct ScalarKernels {
    static constexpr std::size_t vector = 0;
    static void copy(unsigned char* dst, const unsigned char* src, std::size_t n) { std::memcpy(dst, src, n); }
    static void mirror(unsigned char* dst, const unsigned char* src, std::size_t n, unsigned bits) {
        mirror_scalar(dst, src, n, bits);
    }
};

// A vector unit's kernels: runs shorter than one vector, and mirrors of other pixel sizes,
// take the scalar forms.
using CopyFn = void (*)(unsigned char*, const unsigned char*, std::size_t);
using MirrorFn = void (*)(unsigned char*, const unsigned char*, std::size_t, unsigned);
template <std::size_t Vector, CopyFn Copy, MirrorFn Mirror>
struct VectorKernels {
    static constexpr std::size_t vector = Vector;
    static void copy(unsigned char* dst, const unsigned char* src, std::size_t n) {
        if (n >= vector)
            Copy(dst, src, n);
        else
            std::memcpy(dst, src, n);
    }
    static void mirror(unsigned char* dst, const unsigned char* src, std::size_t n, unsigned bits) {
        if (n >= vector && (bits == 1 || bits == 8 || bits == 16))
            Mirror(dst, src, n, bits);
        else
            mirror_scalar(dst, src, n, bits);
    }
};
using Avx2Kernels = VectorKernels<32, copy_avx2, mirror_avx2>;
using Avx512Kernels = VectorKernels<64, copy_avx512, mirror_avx512>;

// dst[from, done) holds whole periods of a line's pattern; repeats them up to total. With a
// vector copy in one pass reading a period back; otherwise in copies that double, which
// never overlap.
template <class K>
void repeat_run(unsigned char* dst, std::size_t from, std::size_t done, std::size_t total) {
    const std::size_t d = done - from;
    if (K::vector != 0 && total - done >= K::vector && d >= K::vector)
        return K::copy(dst + done, dst + done - d, total - done);
    while (done < total) {
        const std::size_t n = std::min(done - from, total - done);
        std::memcpy(dst + done, dst + from, n);
        done += n;
    }
}

// One output line from input line src, every part, from the band's starts, into dst
// (out_line bytes). A part's first whole period is written from the input where it begins
// (the mirror made from the input too, not from the bytes just written, whose loads would
// wait for the stores), what comes before it copied from a period on, and the rest repeats
// it; a part too narrow for a whole period after where it begins is pieced from the line and
// its mirror made into the line buffer.
template <class K>
void tile_line(const ReplicateOp& op, const unsigned char* src, unsigned char* dst) {
    for (unsigned j = 0; j < op.parts; ++j) {
        const std::size_t len = op.len[j], total = len * std::size_t(op.x);
        if (len == 0) continue;
        const unsigned char* line = src + op.in_offset[j];
        const std::size_t period = op.xflip ? 2 * len : len;
        const std::size_t begins = op.start[j] == 0 ? 0 : period - op.start[j];
        std::size_t from = 0, done = 0;
        if (begins + period <= total) {
            K::copy(dst + begins, line, len);
            if (op.xflip) K::mirror(dst + begins + len, line, len, op.bits[j]);
            K::copy(dst, dst + period, begins);
            from = begins;
            done = begins + period;
        } else {
            if (op.xflip) K::mirror(op.mirrored.get(), line, len, op.bits[j]);
            done = std::min(period, total);
            std::size_t at = op.start[j];
            for (std::size_t k = 0; k < done;) {
                const bool second = at >= len;
                const std::size_t in_copy = second ? at - len : at;
                const std::size_t n = std::min(len - in_copy, done - k);
                K::copy(dst + k, (second ? op.mirrored.get() : line) + in_copy, n);
                k += n;
                at += n;
                if (at == period) at = 0;
            }
        }
        repeat_run<K>(dst, from, done, total);
        dst += total;
    }
}

// n output lines into dst from input lines src, src + step, ... (step may be negative).
template <class K>
void tile_lines_with(const ReplicateOp& op, const unsigned char* src, std::ptrdiff_t step, std::uint32_t n,
                     unsigned char* dst) {
    // Input lines are fetched two ahead of the one tiled: later bands read the store from
    // the bottom up under "yflip", which the processor does not foresee, and one line ahead
    // leaves the mirror waiting on loads where the store has left the inner caches.
    constexpr std::uint32_t ahead = 2;
    const auto fetch = [&](std::uint32_t k) {
        for (std::size_t b = 0; b < op.in_line; b += 64) __builtin_prefetch(src + std::ptrdiff_t(k) * step + b);
    };
    for (std::uint32_t k = 1; k < ahead && k < n; ++k) fetch(k);
    for (std::uint32_t k = 0; k < n; ++k) {
        if (k + ahead < n) fetch(k + ahead);
        tile_line<K>(op, src + std::ptrdiff_t(k) * step, dst + std::size_t(k) * op.out_line);
    }
}

// One instance per unit, with every kernel inlined into its loop.
__attribute__((target("avx512f,avx512bw,avx512vbmi"), flatten)) void tile_lines_avx512(
    const ReplicateOp& op, const unsigned char* src, std::ptrdiff_t step, std::uint32_t n, unsigned char* dst) {
    tile_lines_with<Avx512Kernels>(op, src, step, n, dst);
}

__attribute__((target("avx2"), flatten)) void tile_lines_avx2(const ReplicateOp& op, const unsigned char* src,
                                                              std::ptrdiff_t step, std::uint32_t n,
                                                              unsigned char* dst) {
    tile_lines_with<Avx2Kernels>(op, src, step, n, dst);
}

void tile_lines(const ReplicateOp& op, const unsigned char* src, std::ptrdiff_t step, std::uint32_t n,
                unsigned char* dst) {
    switch (unit()) {
    case Unit::avx512: return tile_lines_avx512(op, src, step, n, dst);
    case Unit::avx2: return tile_lines_avx2(op, src, step, n, dst);
    case Unit::scalar: return tile_lines_with<ScalarKernels>(op, src, step, n, dst);
    }
}

// Each part's start in its pattern for the band shift, set once a band.
void set_starts(ReplicateOp& op) {
    op.aligned = true;
    for (unsigned j = 0; j < op.parts; ++j) {
        const std::size_t len = op.len[j];
        op.start[j] = 0;
        if (len == 0) continue;
        // The copy width in this part's pixels; the shift runs over twice it.
        const long long copy_pixels = (long long)(len * 8 / op.bits[j]);
        const long long shift = op.band_shift % (2 * copy_pixels);
        const std::size_t period = op.xflip ? 2 * len : len;
        op.start[j] = shift == 0 ? 0 : std::size_t(((2 * copy_pixels - shift) * op.bits[j]) / 8) % period;
        op.aligned = op.aligned && op.start[j] == 0;
    }
}

int process(QEngState* st) {
    auto& op = *reinterpret_cast<ReplicateOp*>(st);
    const QEngChunk in = op.c.in_chunk;
    QEngChunk& out = op.c.out_chunk;
    out = QEngChunk{};
    if (op.received < op.height) {
        if (in.lines < 0 || in.bytes < 0 || (in.lines > 0 && in.data == nullptr) ||
            std::uint64_t(in.lines) * op.in_line > std::uint64_t(in.bytes))
            return fail(st, msg::chunks, 0, "%s:  Error getting input chunk.", op_name);
        // Lines past the image's height are not part of it.
        const std::uint32_t n = std::min<std::uint32_t>(std::uint32_t(in.lines), op.height - op.received);
        if (!op.store_is_band && !op.lends && !opkit::reserve(op.c, std::size_t(n) * op.out_line))
            return fail(st, msg::allocation, 0, "%s:  Error resizing output chunks.", op_name);
        unsigned char* dst = op.store_is_band ? op.store.get() + std::size_t(op.received) * op.out_line
                             : op.lends       ? const_cast<unsigned char*>(n > 0 ? in.data : nullptr)
                                              : op.c.buffer;
        if (!op.lends) tile_lines(op, in.data, std::ptrdiff_t(op.in_line), n, dst);
        if (n > 0 && op.store && !op.store_is_band)
            std::memcpy(op.store.get() + std::size_t(op.received) * op.in_line, in.data, std::size_t(n) * op.in_line);
        op.received += n;
        if (op.received == op.height) op.bands = 1;
        if (op.received < op.height && (in.flags & QENG_CHUNK_LAST) != 0)
            return fail(st, msg::chunks, 0, "%s: The image ended after %u of its %u lines.", op_name, op.received,
                        op.height);
        out.data = dst;
        out.lines = int(n);
        out.bytes = int(std::size_t(n) * op.out_line);
        if (op.bands == op.y) out.flags = QENG_CHUNK_LAST;
        return 1;
    }
    if (op.bands >= op.y) {
        out.flags = QENG_CHUNK_LAST;
        return 1;
    }
    // Later bands go out in pieces of the preferred chunk: a consumer that takes no more
    // than that a call need not keep a copy of the rest of a band.
    if (op.band_line == 0) {
        if (op.yflip) op.flipped = !op.flipped;
        op.band_shift = (op.shift + op.band_shift) % (2 * (long long)(op.width));
        set_starts(op);
    }
    const std::uint32_t n = std::min(op.piece_lines, op.height - op.band_line);
    const std::size_t bytes = std::size_t(n) * op.out_line;
    if (op.aligned && !op.flipped && op.store_is_band) {
        // The first band's own lines.
        out.data = op.store.get() + std::size_t(op.band_line) * op.out_line;
    } else {
        if (!opkit::reserve(op.c, bytes))
            return fail(st, msg::allocation, 0, "%s:  Error resizing output chunks.", op_name);
        const std::uint32_t first = op.flipped ? op.height - 1 - op.band_line : op.band_line;
        const unsigned char* stored = op.store.get() + std::size_t(first) * op.stored_line;
        const std::ptrdiff_t step = op.flipped ? -std::ptrdiff_t(op.stored_line) : std::ptrdiff_t(op.stored_line);
        if (op.store_is_band)
            for (std::uint32_t k = 0; k < n; ++k)
                std::memcpy(op.c.buffer + std::size_t(k) * op.out_line, stored + std::ptrdiff_t(k) * step, op.out_line);
        else
            tile_lines(op, stored, step, n, op.c.buffer);
        out.data = op.c.buffer;
    }
    op.band_line += n;
    if (op.band_line == op.height) {
        op.band_line = 0;
        ++op.bands;
    }
    out.lines = int(n);
    out.bytes = int(bytes);
    if (op.bands == op.y) out.flags = QENG_CHUNK_LAST;
    return 1;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules replicate_shape = opkit::InputRules().dimensions_text("QEngReplicate: Expected a two-dimensional image.", {false, false, 0x7fffffffu});

const char* const replicate_args[] = {"by:ii", "shift:i", "fshift:f", "xflip:", "yflip:", "input:h", nullptr};
const char* const replicate_categories[] = {"transformer", nullptr};
const char* const replicate_tests[] = {
    "pattern -wedge 0 0 0 255 255 255 127 0 255 255 127 0 -dimension 64 64 : replicate -by 8 4 -shift 32 -xflip "
    "-yflip : crc -expect 46912",
    nullptr};

int init(ReplicateOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    int has_by = 0, has_shift = 0, has_fshift = 0, xflip = 0, yflip = 0, has_input = 0;
    int x = 1, y = 1, shift = 0;
    double fshift = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, replicate_args,
                          {{&has_by, &x, &y}, {&has_shift, &shift}, {&has_fshift, &fshift}, {&xflip}, {&yflip},
                           {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "%s:  Error parsing arguments.", op_name);
    if (x < 1) return fail(st, msg::arguments, -1, "%s: x replicateion factor must be 1 or greater.", op_name);
    if (y < 1) return fail(st, msg::arguments, -1, "%s: y replicateion factor must be 1 or greater.", op_name);
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr) return fail(st, msg::headers, -1, "%s:  Requires input headers.", op_name);
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "%s:  Expected %d headers but got %d.", op_name, 1, count);
    QEngHeaderStruct* in = headers[0];
    if (in->interleave != QENG_INTERLEAVE_SCANLINE)
        return fail(st, msg::input_format, -1, "%s: Needs scanline interleave", op_name);
    opkit::Layout lay;  // where each separation starts (filled once the parts are 1 to 36)
    if (const int r = opkit::accept(st, nullptr, *in, replicate_shape, lay); r != 1) return r;
    const std::uint64_t parts = std::uint64_t{in->imageParts} + in->maskParts + in->extraParts;
    if (parts == 0 || parts > max_parts)
        return fail(st, msg::input_format, -1, "%s: Image must have 1 to 36 parts.", op_name);
    op.parts = unsigned(parts);
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.x = x;
    op.y = y;
    op.xflip = xflip != 0;
    op.yflip = yflip != 0;

    std::uint64_t out_line = 0;
    for (unsigned j = 0; j < op.parts; ++j) {
        const std::uint32_t b = in->bitsPerSample[j];
        if (b == 0 || b > 64) return fail(st, msg::input_format, -1, "%s: Part %u has %u bits per sample.", op_name, j, b);
        const std::uint64_t len = std::uint64_t(op.width) * b / 8;
        if (in->bytesPerLine[j] < len)
            return fail(st, msg::input_format, -1, "%s: Line bytes of the input do not hold its pixels.", op_name);
        op.bits[j] = b;
        op.in_offset[j] = lay.offsets[j];
        op.len[j] = std::size_t(len);
        out_line += len * std::uint64_t(x);
    }
    // Output chunks count their bytes in an int: a band must fit one.
    if (op.len[0] == 0 || out_line == 0 || out_line * op.height > 0x7fffffffu ||
        std::uint64_t(op.height) * std::uint64_t(y) > 0x7fffffffu)
        return fail(st, msg::input_format, -1, "%s: The tiled image is too large.", op_name);
    op.in_line = lay.total_bytes;
    op.out_line = std::size_t(out_line);
    // Every shift is kept within one period of the pattern (two copy widths), so a band's
    // start lies inside it whatever was asked.
    const std::uint32_t copy_width = std::uint32_t(op.len[0] * 8 / op.bits[0]);
    const double period = 2.0 * copy_width;
    double s = 0;
    if (has_fshift)
        s = std::isfinite(fshift) ? std::trunc(double(op.width) * fshift + 0.5) : 0;
    else if (has_shift)
        s = shift;
    s = std::fmod(s, period);
    if (s < 0) s += period;
    op.shift = (long long)(s);
    op.width = copy_width;

    if (op.y > 1) {
        op.store_is_band = op.shift == 0;
        op.stored_line = op.store_is_band ? op.out_line : op.in_line;
        if (std::uint64_t(op.stored_line) * op.height > SIZE_MAX / 2)
            return fail(st, msg::allocation, -1, "%s:  Error creating image buffer.", op_name);
        op.store.reset(static_cast<unsigned char*>(qeng_internal_malloc(op.stored_line * op.height)));
        if (!op.store) return fail(st, msg::allocation, -1, "%s:  Error creating image buffer.", op_name);
    }
    op.lends = x == 1 && op.out_line == op.in_line && !op.store_is_band;
    if (op.lends) op.c.state.flags |= QENG_STATE_SHARES_INPUT;
    if (op.xflip) {
        op.mirrored.reset(static_cast<unsigned char*>(qeng_internal_malloc(op.in_line)));
        if (!op.mirrored) return fail(st, msg::allocation, -1, "%s:  Error creating line buffer.", op_name);
    }

    QEngHeaderStruct* out = in->copy != nullptr ? in->copy(in) : nullptr;
    if (out == nullptr) return fail(st, msg::allocation, -1, "%s:  Error making output header.", op_name);
    op.c.headers[0] = out;
    out->dims[0] = std::uint32_t(std::uint64_t(x) * copy_width);
    out->dims[1] = std::uint32_t(std::uint64_t(op.height) * std::uint64_t(y));
    for (unsigned j = 0; j < op.parts; ++j) out->bytesPerLine[j] = std::uint32_t(op.len[j] * std::size_t(x));
    opkit::size_chunks(*out, *in, op.in_line, op.out_line);
    op.piece_lines = std::max<std::uint32_t>(1, std::uint32_t(out->preferredChunk / op.out_line));
    return 1;
}

}  // namespace
}  // namespace replicate

extern "C" IMGFORGE_API int QEngReplicate(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<replicate::ReplicateOp>(state, replicate::process, [&](replicate::ReplicateOp& op) {
        return replicate::init(op, argv);
    });
}

namespace replicate {
extern const QEngFuncDesc descriptor = opkit::Describe("replicate", "QEngReplicate", QEngReplicate)
                                           .args(replicate_args)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(replicate_tests)
                                           .about("duplicates an image in the x and y direction", "")
                                           .categories(replicate_categories);
}  // namespace replicate
}  // namespace imgforge
