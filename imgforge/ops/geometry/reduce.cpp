// The reduce operation: shrinks an 8- or 16-bit image by whole blocks of N x M pixels, each
// block becoming one pixel: its mean, or for image parts its maximum, minimum or last
// (bottom-right) pixel; masks are averaged and extra parts keep the last pixel. Exports
// the init point QEngReduce.
//
// One pass over the input with a running value per output sample of one output line,
// carried across chunks, so a block may span chunks. Sums are 64-bit: a 16-bit block of
// more than 65537 pixels passes 32 bits. The mean comes from a quotient table when the
// table is small beside the work, else from a division. On AVX2, 8-bit blocks eight
// samples wide are summed four at a time by sums of absolute differences against zero.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ipshared/i_vector.h"
#include "ops/geometry/scaling.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_messages.h"
#include "qeng_state.h"

namespace imgforge {
namespace reduce {
namespace {

enum class Combine { sum, maximum, minimum, last };

// A quotient table past this many entries costs more to build than the divisions it saves.
constexpr std::uint64_t max_quotients = std::uint64_t{1} << 20;

struct ReduceOp {
    opkit::ChunkOp c;
    opkit::Layout in, out;
    std::uint32_t width, height, block_w, block_h, out_w, out_h;
    unsigned parts, depth;
    std::uint64_t area;
    Combine combine[QENG_HDR_MAX_PARTS];
    engine_ptr<std::uint64_t> running;   // parts x out_w
    engine_ptr<std::uint16_t> quotient;  // sum to mean, or null: divide
    std::uint32_t row;                   // rows of the current block so far
    std::uint32_t made;                  // output lines so far
    bool sums8;                          // 8-bit blocks 8 wide summed on AVX2
};

ReduceOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ReduceOp*>(st)); }

const char* const reduce_args[] = {"by:ii", "mode:i", "input:h", nullptr};
const char* const reduce_formats[] = {
    "image(8,16) mask(8,16) omega(8,16) uniform(image+mask+omega) photometry(*) interleave(scanline)", nullptr};
const int reduce_depths[] = {8, 16, -1};
const char* const reduce_categories[] = {"transformer", nullptr};

const opkit::InputRules reduce_refusals = opkit::InputRules()
                                              .dimensions_text("Expected two-dimensional image", {false, false, 0x7fffffffu})
                                              .compression_text("Image must be uncompressed")
                                              .interleave_text("Image must be in scanline interleave")
                                              .parts_text("Image must have 1 to 36 parts")
                                              .image_depth_text("Image must be 8 or 16 bits a sample")
                                              .uniform_text("All bit depths must be the same")
                                              .line_bytes_text("Line bytes of the input do not hold its pixels");

template <class T>
inline T sample(const unsigned char* p, std::size_t i) {
    T v;
    std::memcpy(&v, p + i * sizeof(T), sizeof(T));
    return v;
}

// Blocks [0, result) of a row of 8-bit blocks eight samples wide into their running values,
// four a step: each 64-bit lane of the sum of absolute differences against zero is the sum
// of its eight bytes.
__attribute__((target("avx2"))) std::uint32_t take_sums8_avx2(const unsigned char* src, std::uint64_t* run,
                                                              std::uint32_t w) {
    const __m256i zero = _mm256_setzero_si256();
    std::uint32_t x = 0;
    for (; x + 4 <= w; x += 4) {
        const __m256i s = _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 8 * std::size_t{x})), zero);
        auto* r = reinterpret_cast<__m256i*>(run + x);
        _mm256_storeu_si256(r, _mm256_add_epi64(_mm256_loadu_si256(r), s));
    }
    return x;
}

// One block row of one part into its running values.
template <class T>
void take_row(const ReduceOp& op, Combine how, const unsigned char* src, std::uint64_t* run) {
    const std::uint32_t n = op.block_w, w = op.out_w;
    switch (how) {
        case Combine::sum:
            for (std::uint32_t x = std::is_same_v<T, std::uint8_t> && op.sums8 ? take_sums8_avx2(src, run, w) : 0;
                 x < w; ++x) {
                std::uint64_t s = 0;
                for (std::uint32_t i = 0; i < n; ++i) s += sample<T>(src, std::size_t{x} * n + i);
                run[x] += s;
            }
            break;
        case Combine::maximum:
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t i = 0; i < n; ++i)
                    run[x] = std::max<std::uint64_t>(run[x], sample<T>(src, std::size_t{x} * n + i));
            break;
        case Combine::minimum:
            for (std::uint32_t x = 0; x < w; ++x)
                for (std::uint32_t i = 0; i < n; ++i)
                    run[x] = std::min<std::uint64_t>(run[x], sample<T>(src, std::size_t{x} * n + i));
            break;
        case Combine::last:
            for (std::uint32_t x = 0; x < w; ++x) run[x] = sample<T>(src, std::size_t{x} * n + n - 1);
            break;
    }
}

template <class T>
void put_line(const ReduceOp& op, unsigned char* dst) {
    const std::uint16_t* q = op.quotient.get();
    for (unsigned k = 0; k < op.parts; ++k) {
        const std::uint64_t* run = op.running.get() + std::size_t{k} * op.out_w;
        unsigned char* out = dst + op.out.offsets[k];
        const bool mean = op.combine[k] == Combine::sum;
        for (std::uint32_t x = 0; x < op.out_w; ++x) {
            const std::uint64_t v = !mean ? run[x] : q != nullptr ? q[run[x]] : run[x] / op.area;
            const T t = static_cast<T>(v);
            std::memcpy(out + std::size_t{x} * sizeof(T), &t, sizeof(T));
        }
    }
}

void open_block(ReduceOp& op) {
    for (unsigned k = 0; k < op.parts; ++k) {
        const std::uint64_t start = op.combine[k] == Combine::minimum ? std::uint64_t{1} << op.depth : 0;
        std::fill_n(op.running.get() + std::size_t{k} * op.out_w, op.out_w, start);
    }
}

template <class T>
int process_lines(ReduceOp& op) {
    QEngState* st = &op.c.state;
    const QEngChunk in = op.c.in_chunk;
    if (!scaling::chunk_holds(st, in, op.in.total_bytes)) return 0;
    const std::size_t lines = static_cast<std::size_t>(in.lines), out_bpl = op.out.total_bytes;
    const std::uint64_t room = std::uint64_t{lines} * out_bpl;
    if (room > scaling::max_chunk_bytes ||
        !opkit::reserve(op.c, std::max<std::size_t>(static_cast<std::size_t>(room), 1)))
        return fail(st, msg::allocation, 0, "Error allocating output buffer(%d)",
                    static_cast<int>(std::min<std::uint64_t>(room, 0x7fffffff)));
    std::uint32_t written = 0;
    for (std::size_t l = 0; l < lines; ++l) {
        if (op.made + written >= op.out_h) break;  // lines past the last block are not used
        const unsigned char* line = in.data + l * op.in.total_bytes;
        if (op.row == 0) open_block(op);
        for (unsigned k = 0; k < op.parts; ++k)
            take_row<T>(op, op.combine[k], line + op.in.offsets[k], op.running.get() + std::size_t{k} * op.out_w);
        if (++op.row == op.block_h) {
            put_line<T>(op, op.c.buffer + std::size_t{written} * out_bpl);
            ++written;
            op.row = 0;
        }
    }
    op.made += written;
    // The chunk that completes the output is marked last, so a driver waiting for it stops.
    scaling::set_chunk(op.c.out_chunk, op.c.buffer, std::size_t{written} * out_bpl, written, op.made >= op.out_h);
    return 1;
}

int process8(QEngState* st) {
    return engine_guard(st, [&]() -> int { return process_lines<std::uint8_t>(op_of(st)); });
}
int process16(QEngState* st) {
    return engine_guard(st, [&]() -> int { return process_lines<std::uint16_t>(op_of(st)); });
}

int init(ReduceOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = "QEngReduce";
    int has_by = 0, has_mode = 0, mode = 0, has_input = 0;
    int by[2] = {0, 0};
    void* input = nullptr;
    if (opkit::parse_args(argv, reduce_args, {{&has_by, &by[0], &by[1]}, {&has_mode, &mode}, {&has_input, &input}}) !=
        1)
        return opkit::refuse(st, "Error parsing argument vector");
    if (!has_input) return opkit::refuse(st, "Did not receive an input header");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (headers == nullptr || headers[0] == nullptr) return opkit::refuse(st, "Received an invalid input header");
    const QEngHeaderStruct& in = *headers[0];
    if (in.type != QENG_HDR_TYPE_INTERNAL && in.type != 2) return opkit::refuse(st, "Image is non-QEngine type");
    if (const int r = opkit::accept(st, reduce_formats, in, reduce_refusals, op.in); r != 1) return r;
    if (mode < 0 || mode > 3) {
        QEngError("Illegal mode\n");
        return fail(st, msg::arguments, -1, "Illegal mode %d", mode);
    }

    op.width = in.dims[0];
    op.height = in.dims[1];
    // A block side of 0 (or less) is 1; a side past the image falls back to 1.
    op.block_w = has_by && by[0] > 0 ? static_cast<std::uint32_t>(by[0]) : 1;
    op.block_h = has_by && by[1] > 0 ? static_cast<std::uint32_t>(by[1]) : 1;
    op.out_w = op.width / op.block_w;
    if (op.out_w < 1) {
        op.out_w = 1;
        op.block_w = 1;
    }
    op.out_h = op.height / op.block_h;
    if (op.out_h < 1) {
        op.out_h = 1;
        op.block_h = 1;
    }
    op.parts = op.in.parts;
    op.depth = 8;
    for (unsigned k = 0; k < op.parts; ++k)
        if (op.in.depths[k] > 8) op.depth = 16;
    op.area = std::uint64_t{op.block_w} * op.block_h;

    QEngHeaderStruct* out = in.copy != nullptr ? in.copy(&in) : nullptr;
    if (out == nullptr) return opkit::refuse(st, msg::allocation, "Error copying input header.");
    op.c.headers[0] = out;  // the kit's end callback frees it
    out->dimCount = 2;
    out->dims[1] = op.out_h;
    if (!opkit::lay_out(*out, op.in.depths, op.out_w, 0, op.out) || op.out.total_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "Output scanline passes 2^31 bytes");
    out->minimumChunk = static_cast<std::uint32_t>(op.out.total_bytes);
    out->preferredChunk = scaling::preferred_chunk(in, op.in.total_bytes, op.out_h, op.out.total_bytes);

    const std::uint64_t values = std::uint64_t{op.parts} * op.out_w;
    if (values * 8 > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "Output line needs running values past 2^31 bytes");
    op.running.reset(static_cast<std::uint64_t*>(qeng_internal_malloc(static_cast<std::size_t>(values * 8))));
    if (!op.running) return opkit::refuse(st, msg::allocation, "Error allocating running values");
    const std::uint64_t entries = (std::uint64_t{1} << op.depth) * op.area;
    const bool divide = op.area > 4096 || op.area >= values * op.out_h / 512 || entries > max_quotients;
    if (!divide) {
        op.quotient.reset(static_cast<std::uint16_t*>(qeng_internal_malloc(static_cast<std::size_t>(entries) * 2)));
        if (!op.quotient)
            QEngError("reduce lib could not malloc denom table\n");
        else
            for (std::uint64_t s = 0; s < entries; ++s) op.quotient.get()[s] = static_cast<std::uint16_t>(s / op.area);
    }
    for (unsigned k = 0; k < op.parts; ++k) {
        const bool image = k < in.imageParts, mask = !image && k < in.imageParts + in.maskParts;
        op.combine[k] = image ? static_cast<Combine>(mode) : mask ? Combine::sum : Combine::last;
    }
    op.sums8 = op.depth == 8 && op.block_w == 8 && convpipe::ip::vector_unit() == convpipe::ip::VectorUnit::avx2;
    st->processPoint = op.depth == 16 ? process16 : process8;
    return 1;
}

}  // namespace
}  // namespace reduce

extern "C" IMGFORGE_API int QEngReduce(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<reduce::ReduceOp>(state, nullptr,
                                                 [&](reduce::ReduceOp& op) { return reduce::init(op, argv); });
}

namespace reduce {
extern const QEngFuncDesc descriptor = opkit::Describe("reduce", "QEngReduce", QEngReduce)
                                           .args(reduce_args)
                                           .bit_depths(reduce_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .formats(reduce_formats)
                                           .about("image reduction by averaging N by M pixel area", "")
                                           .categories(reduce_categories);
}  // namespace reduce
}  // namespace imgforge
