// The nnscale operation: nearest-neighbour scaling of images of 1, 2, 4, 8 or 16 bits per
// sample, in scanline or pixel interleave. Exports the init point QEngNNScale.
//
// Columns and rows are stepped with integer quotient, remainder and error term, so every
// output column's source sample is looked up once at init (the x index table) and each
// output row is one walk of that table, or a copy of the row before it when two output rows
// come from one source row. The lines-available table says, for every count of input rows
// received, how many output rows they make, so each process call knows its output before
// it starts; input rows that no output row reads are skipped unread.
//
// With the byte permutes (AVX-512 VBMI) lines of 1, 8 and 16 bits are made 64 units (bytes,
// or 1-bit samples) at a time: each stretch of 64 output units reads at most a few 128-byte
// windows of the source line, so init turns the index table into a permute index and a
// window mask per stretch, and a stretch is one or two loads and a permute per window.
// 1-bit lines are first spread to a byte a sample, and the stretch's bytes packed back to
// bits by their sign. With AVX2 alone, enlarged 8- and 16-bit lines are made 32 bytes at a
// time from one 16-byte window of the source line by a byte shuffle, where the 32 bytes'
// sources lie that close; the other 8- and 16-bit lines (reductions above all) 16 bytes at a
// time from the few 16-byte windows their sources lie in, one shuffle a window, combined.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/geometry/nnscale_units.h"
#include "ops/geometry/scaling.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace nnscale {
namespace {

constexpr const char* op_name = "QEngNNScale";
// The index tables are addressed with 32-bit entries and int byte counts.
constexpr std::uint64_t max_table_bytes = 0x7fffffff;

// Stretches that need more windows than this (factors below about 1/8) are sampled unit by
// unit; their source bytes lie too far apart for the permutes to pay.
constexpr unsigned max_windows = 8;

// 64 units of an output line: each unit's byte in its 128-byte window (in a single 64-byte
// vector where all fit in one), and which units each window serves.
struct Stretch {
    std::uint64_t mask[max_windows];
    unsigned char index[64];
    std::uint64_t valid;  // the units inside the line
    std::uint32_t base;   // the windows' first source byte
    std::uint16_t windows;  // 0: sampled unit by unit
    std::uint16_t single;
};

// 32 output bytes of a line from one 16-byte window of the source line: each byte's place in
// the window; base ~0u where their sources lie too far apart (sampled byte by byte).
struct Shuffle {
    unsigned char index[32];
    std::uint32_t base;
};
constexpr std::uint32_t no_window = ~0u;

// One 16-byte window of the source line for 16 output bytes: each byte's place in it, or
// 0x80 for bytes that other windows of the block give; last is set on a block's last window.
struct Window {
    unsigned char index[16];
    std::uint32_t base;
    std::uint32_t last;
};

std::atomic<Unit>& unit_in_use() {
    static std::atomic<Unit> u{chosen_unit()};
    return u;
}

struct NNScaleOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::uint32_t width, height, out_w, out_h;
    unsigned bits, samples;  // samples of a pixel in one separation
    bool in_place;
    engine_ptr<std::uint32_t> x_index;    // out_w x samples source sample indices
    engine_ptr<std::uint32_t> available;  // height + 1 entries, and 8 of slack
    engine_ptr<Stretch> stretches;        // byte permutes only, else null
    engine_ptr<Shuffle> shuffles;         // byte shuffles only, else null
    engine_ptr<Window> windows;           // byte shuffles without shuffle tables, else null
    engine_ptr<unsigned char> spread;     // 1 bit: a source line at a byte a sample
    std::size_t units;                    // output units of a separation's line
    std::size_t fetch_bytes;              // 0, or the sampled bytes of a separation's line
    std::uint32_t received, produced, passed;
    std::uint32_t src_row, row_q, row_r;
    std::uint64_t row_err;
};

NNScaleOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<NNScaleOp*>(st)); }

// One step of the shared column and row rule: quotient, remainder, carry, clamp.
inline void advance(std::uint32_t& s, std::uint64_t& e, std::uint32_t q, std::uint32_t r, std::uint32_t out,
                    std::uint32_t in) {
    s += q;
    e += r;
    if (e >= out) {
        ++s;
        e -= out;
    }
    s = std::min(s, in - 1);
}

// The source byte of output unit u of a line of whole-byte samples, bytes_each a sample.
inline std::size_t source_byte(const std::uint32_t* x, std::size_t u, unsigned bytes_each) {
    return std::size_t{x[u / bytes_each]} * bytes_each + u % bytes_each;
}

// Samples count samples of one separation through the index table; sub-byte samples are
// packed from the most significant bits, and the line's bytes past them are zero.
void sample_line(const unsigned char* src, unsigned char* dst, const std::uint32_t* index, std::size_t count,
                 unsigned bits, std::size_t line_bytes) {
    std::size_t used = 0;
    switch (bits) {
        case 8:
            for (std::size_t j = 0; j < count; ++j) dst[j] = src[index[j]];
            used = count;
            break;
        case 16:
            for (std::size_t j = 0; j < count; ++j) std::memcpy(dst + 2 * j, src + 2 * std::size_t{index[j]}, 2);
            used = 2 * count;
            break;
        default: {
            const unsigned per = 8 / bits, mask = (1u << bits) - 1;
            used = (count + per - 1) / per;
            for (std::size_t b = 0, j = 0; b < used; ++b) {
                unsigned v = 0;
                for (unsigned t = 0; t < per && j < count; ++t, ++j) {
                    const std::size_t bit = std::size_t{index[j]} * bits;
                    const unsigned field = (src[bit / 8] >> (8 - bits - bit % 8)) & mask;
                    v |= field << (8 - bits - t * bits);
                }
                dst[b] = static_cast<unsigned char>(v);
            }
        }
    }
    if (used < line_bytes) std::memset(dst + used, 0, line_bytes - used);
}

#define IMGF_PERMUTE __attribute__((target("avx512f,avx512bw,avx512vbmi")))
// GCC's byte-permute intrinsics pass an undefined vector as the unused merge source.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

IMGF_PERMUTE inline __m512i gather_stretch(const Stretch& t, const unsigned char* src) {
    const unsigned char* p = src + t.base;
    const __m512i index = _mm512_loadu_si512(t.index);
    if (t.single != 0) return _mm512_permutexvar_epi8(index, _mm512_loadu_si512(p));
    __m512i r = _mm512_permutex2var_epi8(_mm512_loadu_si512(p), index, _mm512_loadu_si512(p + 64));
    for (unsigned w = 1; w < t.windows; ++w) {
        p += 128;
        r = _mm512_mask_blend_epi8(t.mask[w], r,
                                   _mm512_permutex2var_epi8(_mm512_loadu_si512(p), index, _mm512_loadu_si512(p + 64)));
    }
    return r;
}

// A line of whole-byte samples; bytes_each bytes a sample.
IMGF_PERMUTE void permute_bytes(const NNScaleOp& op, const unsigned char* src, unsigned char* dst,
                                std::size_t line_bytes) {
    const unsigned bytes_each = op.bits / 8;
    const std::uint32_t* x = op.x_index.get();
    const Stretch* t = op.stretches.get();
    for (std::size_t o = 0; o < op.units; o += 64, ++t) {
        if (t->windows == 0) {
            for (std::size_t u = o, end = std::min(o + 64, op.units); u < end; ++u)
                dst[u] = src[source_byte(x, u, bytes_each)];
        } else if (t->valid == ~std::uint64_t{0}) {
            _mm512_storeu_si512(dst + o, gather_stretch(*t, src));
        } else {
            _mm512_mask_storeu_epi8(dst + o, t->valid, gather_stretch(*t, src));
        }
    }
    if (op.units < line_bytes) std::memset(dst + op.units, 0, line_bytes - op.units);
}

// A 1-bit line: the source spread to a byte a sample (0 or 0xff), the stretches gathered from
// it and packed by their top bits. The spread keeps each source byte's bits in mask order,
// last sample first; the stretch tables allow for it.
IMGF_PERMUTE void permute_bits(const NNScaleOp& op, const unsigned char* src, unsigned char* dst,
                               std::size_t line_bytes) {
    unsigned char* spread = op.spread.get();
    const std::size_t src_bytes = (std::size_t{op.width} * op.samples + 7) / 8;
    for (std::size_t b = 0; b < src_bytes; b += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, src + b, std::min<std::size_t>(8, src_bytes - b));
        _mm512_storeu_si512(spread + 8 * b, _mm512_movm_epi8(_cvtu64_mask64(w)));
    }
    const Stretch* t = op.stretches.get();
    for (std::size_t o = 0; o < op.units; o += 64, ++t) {
        const std::size_t n = std::min<std::size_t>(64, op.units - o), bytes = (n + 7) / 8;
        if (t->windows == 0) {
            sample_line(src, dst + o / 8, op.x_index.get() + o, n, 1, bytes);
            continue;
        }
        const std::uint64_t bits = _mm512_movepi8_mask(gather_stretch(*t, spread)) & t->valid;
        std::memcpy(dst + o / 8, &bits, bytes);
    }
    const std::size_t used = (op.units + 7) / 8;
    if (used < line_bytes) std::memset(dst + used, 0, line_bytes - used);
}

#pragma GCC diagnostic pop

// A line of whole-byte samples by the AVX2 shuffles; the line's last bytes short of 32 and
// the blocks without a window byte by byte.
__attribute__((target("avx2"))) void shuffle_bytes(const NNScaleOp& op, const unsigned char* src,
                                                   unsigned char* dst, std::size_t line_bytes) {
    const unsigned bytes_each = op.bits / 8;
    const std::uint32_t* x = op.x_index.get();
    const Shuffle* t = op.shuffles.get();
    const auto by_bytes = [&](std::size_t from, std::size_t to) {
        for (std::size_t u = from; u < to; ++u) dst[u] = src[source_byte(x, u, bytes_each)];
    };
    std::size_t o = 0;
    for (; o + 32 <= op.units; o += 32, ++t) {
        if (t->base == no_window) {
            by_bytes(o, o + 32);
            continue;
        }
        const __m256i w = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + t->base)));
        const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t->index));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + o), _mm256_shuffle_epi8(w, index));
    }
    by_bytes(o, op.units);
    if (op.units < line_bytes) std::memset(dst + op.units, 0, line_bytes - op.units);
}

// A line of whole-byte samples by the AVX2 window shuffles, 16 bytes a block; the line's
// last bytes short of 16 byte by byte.
__attribute__((target("avx2"))) void window_bytes(const NNScaleOp& op, const unsigned char* src,
                                                  unsigned char* dst, std::size_t line_bytes) {
    const unsigned bytes_each = op.bits / 8;
    const std::uint32_t* x = op.x_index.get();
    const Window* w = op.windows.get();
    std::size_t o = 0;
    for (; o + 16 <= op.units; o += 16) {
        __m128i r = _mm_setzero_si128();
        for (bool last = false; !last; ++w) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + w->base));
            r = _mm_or_si128(r, _mm_shuffle_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w->index))));
            last = w->last != 0;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + o), r);
    }
    for (; o < op.units; ++o) dst[o] = src[source_byte(x, o, bytes_each)];
    if (op.units < line_bytes) std::memset(dst + op.units, 0, line_bytes - op.units);
}

// Asks for the cache lines of the source row an output row reads next. Rows between kept
// rows are skipped, so the processor's own prefetch, which follows addresses in order,
// starts afresh on every kept row; asked ahead, the row's lines come while the one before
// is sampled. A prefetch never faults, so lines past the bytes read cost nothing but time.
void fetch_row(const NNScaleOp& op, const unsigned char* src) {
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const unsigned char* from = src + op.in.offsets[s];
        for (std::size_t b = 0; b < op.fetch_bytes; b += 64) __builtin_prefetch(from + b);
        __builtin_prefetch(from + op.fetch_bytes - 1);
    }
}

void sample_row(const NNScaleOp& op, const unsigned char* src, unsigned char* dst) {
    const std::size_t count = std::size_t{op.out_w} * op.samples;
    for (unsigned s = 0; s < op.in.separations; ++s) {
        const unsigned char* from = src + op.in.offsets[s];
        unsigned char* to = dst + op.out.offsets[s];
        if (op.stretches)
            op.bits == 1 ? permute_bits(op, from, to, op.out.line_bytes[s]) : permute_bytes(op, from, to, op.out.line_bytes[s]);
        else if (op.shuffles)
            shuffle_bytes(op, from, to, op.out.line_bytes[s]);
        else if (op.windows)
            window_bytes(op, from, to, op.out.line_bytes[s]);
        else
            sample_line(from, to, op.x_index.get(), count, op.bits, op.out.line_bytes[s]);
    }
}

int process_scale(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        NNScaleOp& op = op_of(st);
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
        // Rows past the image's height are ignored.
        const std::uint32_t lines = std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), op.height - op.received);
        const std::uint32_t top = op.received + lines;
        const std::uint32_t due = op.available.get()[top] - op.produced;
        const std::uint64_t bytes = std::uint64_t{due} * op.out.total_bytes;
        unsigned char* dst = scaling::output_buffer(op.c, offer, in.data, bytes, op.in_place);
        if (dst == nullptr) return 0;
        std::uint32_t made = 0, previous = 0;
        const std::size_t out_bpl = op.out.total_bytes, in_bpl = op.in.total_bytes;
        while (made < due && op.src_row < top) {
            unsigned char* line = dst + std::size_t{made} * out_bpl;
            const std::uint32_t row = op.src_row;
            advance(op.src_row, op.row_err, op.row_q, op.row_r, op.out_h, op.height);
            if (op.fetch_bytes != 0 && op.src_row != row && op.src_row < top && made + 1 < due)
                fetch_row(op, in.data + std::size_t{op.src_row - op.received} * in_bpl);
            if (made > 0 && previous == row)
                std::memmove(line, line - out_bpl, out_bpl);
            else
                sample_row(op, in.data + std::size_t{row - op.received} * in_bpl, line);
            previous = row;
            ++made;
            ++op.produced;
        }
        op.received = top;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{made} * out_bpl, made, op.produced >= op.out_h);
        return 1;
    });
}

int process_pass(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        NNScaleOp& op = op_of(st);
        return scaling::pass_through(op.c, op.in.total_bytes, op.height, op.passed);
    });
}

const char* const nnscale_args[] = {"factor:f", "afactor:ff", "window:ii", "awindow:ii",
                                    "greaterthan:", "lessthan:", "input:h", nullptr};
const char* const nnscale_formats[] = {
    "image(1,2,4,8,16) mask(1,2,4,8,16) omega(1,2,4,8,16) interleave(pixel,scanline) uniform(image+mask+omega) "
    "pad(*)",
    nullptr};
const int nnscale_depths[] = {1, 2, 4, 8, 16, -1};
const char* const nnscale_categories[] = {"transformer", nullptr};

const opkit::InputRules nnscale_refusals =
    opkit::InputRules()
        .own_text("Expected two-dimensional image",
                  [](const QEngHeaderStruct& in) {
                      return in.dims[0] != 0 && in.dims[1] != 0 && in.dims[0] <= 0x7fffffffu && in.dims[1] <= 0x7fffffffu;
                  })
        .type_text(scaling::raster_header_types, "Expected two-dimensional image")
        .compression_text("Image must be uncompressed")
        .interleave_text("Image is not in scanline or pixel interleave format")
        .parts_text("Image must have 1 to 36 parts")
        .image_depth_text("Image must be 1,2,4,8 or 16 bpp")
        .uniform_text("All bit depths must be the same")
        .line_bytes_text("Line bytes of the input do not hold its pixels");

// The x index table and the lines-available table.
int build_tables(NNScaleOp& op) {
    QEngState* st = &op.c.state;
    const std::uint64_t entries = std::uint64_t{op.out_w} * op.samples;
    if (entries * 4 > max_table_bytes || (std::uint64_t{op.height} + 1) * 4 > max_table_bytes)
        return opkit::refuse(st, msg::arguments, "Output size needs index tables past 2^31 bytes");
    op.x_index.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(static_cast<std::size_t>(entries * 4))));
    op.available.reset(static_cast<std::uint32_t*>(qeng_internal_malloc((std::size_t{op.height} + 1 + 8) * 4)));
    if (!op.x_index || !op.available) return opkit::refuse(st, msg::allocation, "Error allocating index tables");
    std::uint32_t* x = op.x_index.get();
    const unsigned n = op.samples;
    std::uint32_t s = 0;
    std::uint64_t e = op.width >> 1;
    const std::uint32_t q = op.width / op.out_w, r = op.width % op.out_w;
    for (std::uint32_t i = 0; i < op.out_w; ++i) {
        for (unsigned k = 0; k < n; ++k) x[std::size_t{i} * n + k] = n * s + k;
        advance(s, e, q, r, op.out_w, op.width);
    }
    // Source rows never fall, so the count of rows received that output row i first passes
    // is the one it reads, and every count up to it makes the i rows before.
    std::uint32_t* t = op.available.get();
    op.row_q = op.height / op.out_h;
    op.row_r = op.height % op.out_h;
    s = 0;
    e = op.height >> 1;
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < op.out_h; ++i) {
        // Eight entries a store: what passes s is written over by the next rows, or
        // lands in the table's slack.
        for (; k <= s; k += 8)
            for (unsigned j = 0; j < 8; ++j) t[k + j] = i;
        k = s + 1;
        advance(s, e, op.row_q, op.row_r, op.out_h, op.height);
    }
    while (k <= op.height) t[k++] = op.out_h;
    op.src_row = 0;
    op.row_err = op.height >> 1;
    // Fetched ahead only where rows are skipped and the samples lie densely enough that
    // every line of the span holds one.
    const std::uint64_t last_bit = (std::uint64_t{x[entries - 1]} + 1) * op.bits;
    const std::uint64_t span_bytes = (last_bit + 7) / 8;
    op.fetch_bytes = op.out_h < op.height && span_bytes <= 64 * entries ? static_cast<std::size_t>(span_bytes) : 0;
    return 1;
}

// The units whose window is w. Built only for the byte permutes, so their compares serve.
IMGF_PERMUTE std::uint64_t units_in_window(const unsigned (&window)[64], unsigned w) {
    const __m512i want = _mm512_set1_epi32(int(w));
    std::uint64_t m = 0;
    for (unsigned q = 0; q < 4; ++q)
        m |= std::uint64_t{_mm512_cmpeq_epi32_mask(_mm512_loadu_si512(window + 16 * q), want)} << (16 * q);
    return m;
}

// 64 output units at o0: in bit order (1-bit lines) unit i of a stretch is the sample whose
// bit the sign mask puts there, most significant first in each byte. source(u) is unit u's
// byte in the source (or spread) line, limit the bytes a window may read.
template <class Source>
void build_stretch(Stretch& t, std::size_t o0, std::size_t units, bool bit_order, std::size_t limit, Source source) {
    std::memset(&t, 0, sizeof t);
    std::size_t at[64], lo = SIZE_MAX, hi = 0;
    std::uint64_t valid = 0;
    for (unsigned i = 0; i < 64; ++i) {
        const std::size_t u = o0 + (bit_order ? (i & ~7u) | (7 - (i & 7)) : i);
        if (u >= units) continue;
        at[i] = source(u);
        lo = std::min(lo, at[i]);
        hi = std::max(hi, at[i]);
        valid |= std::uint64_t{1} << i;
    }
    t.valid = valid;
    const std::size_t span = hi - lo + 1, windows = (span + 127) / 128;
    const bool single = span <= 64;
    const std::size_t reach = single ? 64 : 128 * windows;
    if (windows > max_windows || reach > limit) return;
    // Windows that would pass the line's end start earlier; they still hold hi.
    lo = std::min(lo, limit - reach);
    t.base = static_cast<std::uint32_t>(lo);
    t.windows = static_cast<std::uint16_t>(windows);
    t.single = single;
    unsigned window[64] = {};
    for (unsigned i = 0; i < 64; ++i) {
        if ((t.valid >> i & 1) == 0) continue;
        const std::size_t d = at[i] - lo;
        t.index[i] = static_cast<unsigned char>(d & 127);
        window[i] = static_cast<unsigned>(d >> 7);
    }
    for (unsigned w = 0; w < windows; ++w) t.mask[w] = units_in_window(window, w) & t.valid;
}

// The bytes of the shortest separation line of the source: no window may read past them.
std::size_t shortest_line(const NNScaleOp& op) {
    std::size_t limit = SIZE_MAX;
    for (unsigned s = 0; s < op.in.separations; ++s) limit = std::min(limit, op.in.line_bytes[s]);
    return limit;
}

// The stretch tables of the byte permutes, where the depth has them and they fit; without
// them the portable loops serve.
int build_stretches(NNScaleOp& op) {
    if (unit_in_use() != Unit::byte_permute || !usable(Unit::byte_permute) || (op.bits != 1 && op.bits < 8))
        return 1;
    const std::uint64_t samples = std::uint64_t{op.out_w} * op.samples;
    const std::uint64_t units = op.bits == 1 ? samples : samples * (op.bits / 8);
    const std::uint64_t src_bits = std::uint64_t{op.width} * op.samples;
    // The spread line, read a window past its last sample.
    const std::uint64_t spread_bytes = op.bits == 1 ? (src_bits + 63) / 64 * 64 + 128 * max_windows : 0;
    const std::uint64_t count = (units + 63) / 64;
    if (count * sizeof(Stretch) > max_table_bytes || spread_bytes > max_table_bytes) return 1;
    op.stretches.reset(static_cast<Stretch*>(qeng_internal_malloc(static_cast<std::size_t>(count * sizeof(Stretch)))));
    if (op.bits == 1) op.spread.reset(static_cast<unsigned char*>(qeng_internal_calloc(static_cast<std::size_t>(spread_bytes), 1)));
    if (!op.stretches || (op.bits == 1 && !op.spread))
        return opkit::refuse(&op.c.state, msg::allocation, "Error allocating index tables");
    op.units = static_cast<std::size_t>(units);
    const std::uint32_t* x = op.x_index.get();
    if (op.bits == 1) {
        const auto spread_at = [x](std::size_t u) { return (std::size_t{x[u]} & ~std::size_t{7}) | (7 - x[u] % 8); };
        for (std::size_t k = 0; k < count; ++k)
            build_stretch(op.stretches.get()[k], 64 * k, op.units, true, spread_bytes, spread_at);
    } else {
        const std::size_t limit = shortest_line(op);
        // The sample width fixed per loop, so finding a unit's sample takes no division.
        const auto build_all = [&](auto each) {
            const auto byte_at = [x, each](std::size_t u) { return source_byte(x, u, unsigned(each)); };
            for (std::size_t k = 0; k < count; ++k)
                build_stretch(op.stretches.get()[k], 64 * k, op.units, false, limit, byte_at);
        };
        if (op.bits == 8) build_all(std::integral_constant<std::size_t, 1>{});
        else build_all(std::integral_constant<std::size_t, 2>{});
    }
    return 1;
}

// The shuffle tables of the AVX2 unit at 8 and 16 bits, for the line's whole 32-byte blocks;
// a block whose source bytes span 16 or more, or a line shorter than a window, goes byte by
// byte. Not built where no block has a window (reductions), so the portable loops serve.
int build_shuffles(NNScaleOp& op) {
    if (unit_in_use() != Unit::byte_shuffle || !usable(Unit::byte_shuffle) || op.bits < 8 || op.out_w < 2 * op.width)
        return 1;
    const unsigned each = op.bits / 8;
    const std::uint64_t units = std::uint64_t{op.out_w} * op.samples * each;
    const std::uint64_t count = units / 32;
    const std::size_t limit = shortest_line(op);
    if (count == 0 || limit < 16 || count * sizeof(Shuffle) > max_table_bytes) return 1;
    op.shuffles.reset(static_cast<Shuffle*>(qeng_internal_malloc(static_cast<std::size_t>(count * sizeof(Shuffle)))));
    if (!op.shuffles) return opkit::refuse(&op.c.state, msg::allocation, "Error allocating index tables");
    op.units = static_cast<std::size_t>(units);
    const std::uint32_t* x = op.x_index.get();
    for (std::size_t k = 0; k < count; ++k) {
        Shuffle& t = op.shuffles.get()[k];
        std::size_t at[32], lo = SIZE_MAX, hi = 0;
        for (unsigned i = 0; i < 32; ++i) {
            const std::size_t u = 32 * k + i;
            at[i] = source_byte(x, u, each);
            lo = std::min(lo, at[i]);
            hi = std::max(hi, at[i]);
        }
        t.base = no_window;
        if (hi - lo >= 16) continue;
        // A window that would pass the line's end starts earlier; it still holds hi.
        lo = std::min(lo, limit - 16);
        t.base = static_cast<std::uint32_t>(lo);
        for (unsigned i = 0; i < 32; ++i) t.index[i] = static_cast<unsigned char>(at[i] - lo);
    }
    return 1;
}

// The window tables of the AVX2 unit at 8 and 16 bits where no shuffle tables were built,
// for the line's whole 16-byte blocks. Not built where a window would serve fewer than two
// output bytes on average (strong reductions): there the portable loops are as quick.
int build_windows(NNScaleOp& op) {
    if (op.shuffles || unit_in_use() != Unit::byte_shuffle || !usable(Unit::byte_shuffle) || op.bits < 8) return 1;
    const unsigned each = op.bits / 8;
    const std::uint64_t units = std::uint64_t{op.out_w} * op.samples * each;
    const std::size_t blocks = static_cast<std::size_t>(units / 16), limit = shortest_line(op);
    if (blocks == 0 || limit < 16) return 1;
    const std::uint32_t* x = op.x_index.get();
    // Walks the windows of every block: each starts at the first byte it serves (earlier
    // where it would pass the line's end) and serves the following units while their
    // sources lie in it. visit(window's base, first unit, units past its last, block ends).
    const auto walk = [&](auto visit) {
        for (std::size_t u = 0; u < 16 * blocks;) {
            const std::size_t base = std::min(source_byte(x, u, each), limit - 16), end = (u / 16 + 1) * 16;
            const std::size_t first = u;
            for (std::size_t at; u < end && (at = source_byte(x, u, each)) >= base && at < base + 16;) ++u;
            visit(base, first, u, u == end);
        }
    };
    std::uint64_t count = 0;
    walk([&](std::size_t, std::size_t, std::size_t, bool) { ++count; });
    if (2 * count > units || count * sizeof(Window) > max_table_bytes) return 1;
    op.windows.reset(static_cast<Window*>(qeng_internal_malloc(static_cast<std::size_t>(count * sizeof(Window)))));
    if (!op.windows) return opkit::refuse(&op.c.state, msg::allocation, "Error allocating index tables");
    op.units = static_cast<std::size_t>(units);
    Window* w = op.windows.get();
    walk([&](std::size_t base, std::size_t first, std::size_t past, bool last) {
        std::memset(w->index, 0x80, sizeof w->index);
        w->base = static_cast<std::uint32_t>(base);
        w->last = last;
        for (std::size_t u = first; u < past; ++u)
            w->index[u % 16] = static_cast<unsigned char>(source_byte(x, u, each) - base);
        ++w;
    });
    return 1;
}

int init(NNScaleOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    st->flags |= scaling::state_takes_offers;
    scaling::SizeArgs a;
    int has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, nnscale_args,
                          {{&a.has_factor, &a.factor}, {&a.has_afactor, &a.fx, &a.fy},
                           {&a.has_window, &a.window[0], &a.window[1]}, {&a.has_awindow, &a.awindow[0], &a.awindow[1]},
                           {&a.greater}, {&a.less}, {&has_input, &input}}) != 1)
        return opkit::refuse(st, msg::arguments, "Error parsing the argument vector");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return opkit::refuse(st, msg::headers, "Requires input headers");
    const QEngHeaderStruct& in = *headers[0];
    if (const int r = opkit::accept(st, nnscale_formats, in, nnscale_refusals, op.in); r != 1) return r;
    op.width = in.dims[0];
    op.height = in.dims[1];
    op.bits = op.in.depths[0];
    op.samples = op.in.parts_per_separation;
    const auto size = scaling::common_size(a, op.width, op.height);
    if (!size) return opkit::refuse(st, msg::arguments, "Scale factors must be finite, sides at most 2^31 - 1");
    op.out_w = size->w;
    op.out_h = size->h;
    const bool identity = op.out_w == op.width && op.out_h == op.height;

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error allocating headers");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    if (identity) {
        op.out = op.in;
    } else if (!opkit::lay_out(*out, op.in.depths, op.out_w, in.alignment, op.out) ||
               op.out.total_bytes > scaling::max_chunk_bytes) {
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    }
    out->minimumChunk = static_cast<std::uint32_t>(op.out.total_bytes);
    out->preferredChunk = scaling::preferred_chunk(in, op.in.total_bytes, op.out_h, op.out.total_bytes);
    // Writing over the input is safe only while no output line overtakes the line it reads:
    // neither axis grows and no output line is longer.
    op.in_place = op.out.total_bytes <= op.in.total_bytes && op.out_w <= op.width && op.out_h <= op.height;
    if (op.in_place) st->flags |= scaling::state_may_overwrite;
    if (identity) {
        st->processPoint = process_pass;
        return 1;
    }
    if (const int r = build_tables(op); r != 1) return r;
    if (const int r = build_stretches(op); r != 1) return r;
    if (const int r = build_shuffles(op); r != 1) return r;
    if (const int r = build_windows(op); r != 1) return r;
    st->processPoint = process_scale;
    return 1;
}

}  // namespace

namespace {
bool shuffles_usable() {
    return convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2 && convpipe::ip::avx2_usable();
}
}  // namespace

Unit chosen_unit() {
    static const Unit unit = convpipe::ip::byte_permute_usable() ? Unit::byte_permute
                             : shuffles_usable()                 ? Unit::byte_shuffle
                                                                 : Unit::portable;
    return unit;
}

bool usable(Unit unit) {
    switch (unit) {
        case Unit::byte_permute: return convpipe::ip::byte_permute_usable();
        case Unit::byte_shuffle: return shuffles_usable();
        default: return true;
    }
}

void use_unit(Unit unit) { unit_in_use().store(unit); }

}  // namespace nnscale

extern "C" IMGFORGE_API int QEngNNScale(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<nnscale::NNScaleOp>(state, nullptr,
                                                   [&](nnscale::NNScaleOp& op) { return nnscale::init(op, argv); });
}

namespace nnscale {
extern const QEngFuncDesc descriptor = opkit::Describe("nnscale", "QEngNNScale", QEngNNScale)
                                           .args(nnscale_args)
                                           .bit_depths(nnscale_depths)
                                           .interleaves(QENG_DESC_SCANLINE | QENG_DESC_PIXEL)
                                           .formats(nnscale_formats)
                                           .about("optimized nearest neighbor scale", "")
                                           .categories(nnscale_categories);
}  // namespace nnscale
}  // namespace imgforge
