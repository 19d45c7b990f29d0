// The subsample operation: reduces a 1-bit grey image by a power of two from 2 to 128 in
// both directions, every n x n block becoming one 8-bit grey pixel that grows with the
// block's set bits. Exports the init point QEngSubsample.
//
// Bits are counted through byte tables, which stay in the first-level cache where tables
// of 16-bit words would not, or for n = 4 and 8 eight bytes at a time within a 64-bit word;
// a table or word holds the counts of several blocks side by side, each in a field of its
// own, so the n lines' values add without a carry between fields, as no field can pass
// its width. The sums
// index a grey table (scaled to 0 .. 256 first for n >= 32). Groups are 8 pixels for
// n = 2, 16 up to n = 16 and n beyond, as the output width counts them.
// Pixels right of the last whole group and lines below the last whole block are dropped.
#include <algorithm>
#include <cstring>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_hdrmgr.h"
#include "qeng_layout.h"
#include "qeng_shape.h"
#include "qeng_state.h"

namespace imgforge {
namespace subsample {
namespace {

struct SubsampleOp {
    opkit::OpHead head;
    unsigned n, k;         // the reduction and its log2
    unsigned group_bytes;  // input bytes of one group
    unsigned group_out;    // output pixels of one group
    std::uint32_t width, height, out_w, out_h, groups;
    engine_ptr<std::uint32_t> counts;   // n = 2: byte to its four pair counts, packed
    engine_ptr<std::uint16_t> counts4;  // n = 4: byte to its two nibble counts, packed
    engine_ptr<std::uint8_t> counts8;   // n >= 8: byte to its count
    engine_ptr<std::uint32_t> sums;     // n >= 16: the groups' counts of one output line
    engine_ptr<std::uint8_t> grey;      // block count (scaled for n >= 32) to grey
    std::uint32_t taken;                // input lines of this image so far
    QEngHeaderStruct* ins[2];
};

// The input's shape, checked where the operation first reads it.
const opkit::InputRules subsample_shape = opkit::InputRules().dimensions_text("QEngSubsample: Expected two-dimensional image.", {false, false, 0x7fffffffu});

const char* const subsample_args[] = {"reduce:i", "input:h", nullptr};
const char* const subsample_spaces[] = {"gray", nullptr};
const int subsample_depths[] = {1, -1};
const char* const subsample_categories[] = {"transformer", nullptr};
const char* const subsample_tests[] = {
    "pattern -lines 0 1 -period 1 16 -bits 1 -dimensions 512 512 : subsample -reduce 2 : crc -expect 3456", nullptr};

// Eight bytes of a line, in memory order within the word's bytes (read back by memcpy).
inline std::uint64_t load8(const unsigned char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Every byte's two nibbles' set bits, each in its nibble.
inline std::uint64_t nibble_counts(std::uint64_t v) {
    v -= v >> 1 & 0x5555555555555555ull;
    return (v & 0x3333333333333333ull) + (v >> 2 & 0x3333333333333333ull);
}

// Every byte's set bits, in that byte.
inline std::uint64_t byte_counts(std::uint64_t v) {
    v = nibble_counts(v);
    return (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0full;
}

// One output line from n input lines.
void reduce_lines(const SubsampleOp& op, unsigned char* const* lines, unsigned char* out) {
    const unsigned n = op.n;
    const std::uint8_t* grey = op.grey.get();
    const std::uint32_t groups = op.groups;
    switch (n) {
        case 2: {
            const std::uint32_t* t = op.counts.get();
            const unsigned char *a = lines[0], *b = lines[1];
            for (std::uint32_t g = 0; g < groups; ++g, out += 4) {
                const std::uint32_t s = t[a[g]] + t[b[g]];
                out[0] = grey[s & 0xff];
                out[1] = grey[s >> 8 & 0xff];
                out[2] = grey[s >> 16 & 0xff];
                out[3] = grey[s >> 24];
            }
            return;
        }
        case 4: {
            // Eight bytes a step: per-nibble counts in every byte's two halves, summed over
            // the four lines; then the rest of the line through the table.
            const std::uint16_t* t = op.counts4.get();
            const std::size_t end = 2 * std::size_t{groups};
            std::size_t x = 0;
            for (; x + 8 <= end; x += 8, out += 16) {
                std::uint64_t hi = 0, lo = 0;
                for (unsigned l = 0; l < 4; ++l) {
                    const std::uint64_t c = nibble_counts(load8(lines[l] + x));
                    hi += c >> 4 & 0x0f0f0f0f0f0f0f0full;
                    lo += c & 0x0f0f0f0f0f0f0f0full;
                }
                std::uint8_t h[8], w[8];
                std::memcpy(h, &hi, 8);
                std::memcpy(w, &lo, 8);
                for (unsigned i = 0; i < 8; ++i) {
                    out[2 * i] = grey[h[i]];
                    out[2 * i + 1] = grey[w[i]];
                }
            }
            for (; x < end; ++x, out += 2) {
                const unsigned s = t[lines[0][x]] + t[lines[1][x]] + t[lines[2][x]] + t[lines[3][x]];
                out[0] = grey[s & 0xff];
                out[1] = grey[s >> 8];
            }
            return;
        }
        case 8: {
            // Every byte of a line is one block's row: byte counts of eight bytes at a time,
            // summed over the eight lines (at most 64 a byte).
            const std::uint8_t* t = op.counts8.get();
            const std::size_t end = 2 * std::size_t{groups};
            std::size_t x = 0;
            for (; x + 8 <= end; x += 8) {
                std::uint64_t sum = 0;
                for (unsigned l = 0; l < 8; ++l) sum += byte_counts(load8(lines[l] + x));
                std::uint8_t c[8];
                std::memcpy(c, &sum, 8);
                for (unsigned i = 0; i < 8; ++i) out[x + i] = grey[c[i]];
            }
            for (; x < end; ++x) {
                unsigned sum = 0;
                for (unsigned l = 0; l < 8; ++l) sum += t[lines[l][x]];
                out[x] = grey[sum];
            }
            return;
        }
        default: {
            // Line by line into the groups' sums, so each line is read straight through.
            const std::uint8_t* t = op.counts8.get();
            std::uint32_t* sum = op.sums.get();
            const unsigned bytes = op.group_bytes, shift = 2 * (op.k - 4);
            std::fill_n(sum, groups, 0u);
            for (unsigned l = 0; l < n; ++l) {
                const unsigned char* line = lines[l];
                for (std::uint32_t g = 0; g < groups; ++g, line += bytes) {
                    unsigned s = 0;
                    for (unsigned i = 0; i < bytes; ++i) s += t[line[i]];
                    sum[g] += s;
                }
            }
            for (std::uint32_t g = 0; g < groups; ++g) out[g] = grey[sum[g] >> shift];
        }
    }
}

int work(QEBase* base, unsigned char** in_lines, unsigned in_count, unsigned* in_held, unsigned* in_consumed,
         unsigned char** out_lines, unsigned out_count, unsigned*, unsigned* out_produced) {
    SubsampleOp& op = opkit::op_of<SubsampleOp>(base);
    const std::uint64_t used = std::uint64_t{op.out_h} * op.n;
    unsigned at = 0, made = 0;
    while (at < in_count) {
        if (op.taken >= used) {
            // Lines below the last whole block are never used.
            ++op.taken;
            ++at;
            continue;
        }
        if (in_count - at < op.n || made == out_count) break;
        reduce_lines(op, in_lines + at, out_lines[made]);
        ++made;
        at += op.n;
        op.taken += op.n;
    }
    *in_consumed = at;
    *in_held = in_count - at;
    *out_produced = made;
    return 1;
}

int begin_image(QEBase* base) {
    opkit::op_of<SubsampleOp>(base).taken = 0;
    return 1;
}

// The bit-count tables of the group plan and the grey table; 1 or -1.
int make_tables(SubsampleOp& op) {
    QEngState* st = &op.head.base.state;
    const unsigned n = op.n;
    if (n == 2) {
        op.counts.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(256 * 4)));
        if (!op.counts) return fail(st, msg::allocation, -1, "QEngSubsample: Can't allocate lookup table.");
        // The first (most significant) pair of a byte counts in the lowest field.
        for (unsigned v = 0; v < 256; ++v) {
            std::uint32_t packed = 0;
            for (unsigned p = 0; p < 4; ++p)
                packed |= std::uint32_t(__builtin_popcount(v >> (6 - 2 * p) & 3u)) << (8 * p);
            op.counts.get()[v] = packed;
        }
    } else if (n == 4) {
        op.counts4.reset(static_cast<std::uint16_t*>(qeng_internal_malloc(256 * 2)));
        if (!op.counts4) return fail(st, msg::allocation, -1, "QEngSubsample: Can't allocate lookup table.");
        for (unsigned v = 0; v < 256; ++v)
            op.counts4.get()[v] =
                static_cast<std::uint16_t>(__builtin_popcount(v >> 4) | __builtin_popcount(v & 0xfu) << 8);
    } else {
        op.counts8.reset(static_cast<std::uint8_t*>(qeng_internal_malloc(256)));
        if (!op.counts8) return fail(st, msg::allocation, -1, "QEngSubsample: Can't allocate lookup table.");
        for (unsigned v = 0; v < 256; ++v) op.counts8.get()[v] = static_cast<std::uint8_t>(__builtin_popcount(v));
        if (n >= 16) {
            op.sums.reset(static_cast<std::uint32_t*>(qeng_internal_malloc(std::size_t{op.groups} * 4)));
            if (!op.sums) return fail(st, msg::allocation, -1, "QEngSubsample: Can't allocate lookup table.");
        }
    }
    // 255 / blocks of the table's range: 4, 16, 64, or 256 for every n from 16 on.
    const unsigned top = n >= 16 ? 256 : n * n;
    const double scale = n == 2 ? 63.75 : n == 4 ? 15.9375 : n == 8 ? 3.984375 : 0.99609375;
    op.grey.reset(static_cast<std::uint8_t*>(qeng_internal_malloc(top + 1)));
    if (!op.grey) return fail(st, msg::allocation, -1, "QEngSubsample: Can't allocate dispersion table.");
    for (unsigned c = 0; c <= top; ++c) op.grey.get()[c] = static_cast<std::uint8_t>(c * scale);
    return 1;
}

int init(SubsampleOp& op, QEngArgv argv) {
    QEBase* b = &op.head.base;
    QEngState* st = &b->state;
    int has_reduce = 0, reduce = 0, has_input = 0;
    void* input = nullptr;
    if (opkit::parse_args(argv, subsample_args, {{&has_reduce, &reduce}, {&has_input, &input}}) != 1)
        return fail(st, msg::arguments, -1, "QEngSubsample:  Error parsing arguments.");
    if (!has_reduce || reduce == 0)
        return fail(st, msg::arguments, -1, "QEngSubsample: A valid reduction factor must be given.");
    if (reduce < 2 || reduce > 128 || (reduce & (reduce - 1)) != 0)
        return fail(st, msg::arguments, -1, "QEngSubsample: Reduce must be a power of two between 2 and 128.");
    auto** headers = static_cast<QEngHeaderStruct**>(input);
    if (!has_input || headers == nullptr || headers[0] == nullptr)
        return fail(st, msg::headers, -1, "QEngSubsample:  Requires input headers.");
    int count = 0;
    while (headers[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngSubsample:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = headers[0];
    if (in->type != QENG_HDR_TYPE_INTERNAL && in->type != QENG_HDR_TYPE_IMAGE_EXT)
        return fail(st, msg::input_format, -1, "QEngSubsample: Expected an image.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, subsample_shape, seen); r != 1) return r;
    if (in->imageParts != 1 || in->maskParts != 0 || in->extraParts != 0 || in->bitsPerSample[0] != 1)
        return fail(st, msg::input_format, -1, "QEngSubsample: Input image must be a 1bit/pixel grayscale image.");
    if (in->compression != 0)
        return fail(st, msg::input_format, -1, "QEngSubsample: Input image must be uncompressed.");
    // A line must hold its pixels, as every group reads whole bytes of it.
    if (in->bytesPerLine[0] < (std::uint64_t{in->dims[0]} + 7) / 8)
        return fail(st, msg::input_format, -1, "QEngSubsample: Line bytes of the input do not hold its pixels.");

    op.n = static_cast<unsigned>(reduce);
    op.k = static_cast<unsigned>(__builtin_ctz(op.n));
    const unsigned group_pixels = op.n == 2 ? 8 : op.n <= 16 ? 16 : op.n;
    op.group_bytes = group_pixels / 8;
    op.group_out = op.n == 2 || op.n == 4 ? 4 : op.n == 8 ? 2 : 1;
    op.width = in->dims[0];
    op.height = in->dims[1];
    op.groups = op.width / group_pixels;
    op.out_w = op.groups * op.group_out;
    op.out_h = op.height / op.n;
    // An image smaller than one group or block would give an output with no pixels.
    if (op.out_w == 0 || op.out_h == 0)
        return fail(st, msg::input_format, -1, "QEngSubsample: Image of %ux%u is smaller than one %ux%u block.",
                    op.width, op.height, group_pixels, op.n);
    if (const int r = make_tables(op); r != 1) return r;

    QEngHeaderStruct* out = opkit::copy_out_header(op.head, in);
    if (out == nullptr) return fail(st, msg::allocation, -1, "QEngSubsample: Error copying input header.");
    out->imageParts = 1;
    out->maskParts = 0;
    out->extraParts = 0;
    out->interleave = QENG_INTERLEAVE_SCANLINE;
    out->compression = 0;
    out->photometry = QENG_COLOR_GRAY_LINEAR;
    for (unsigned s = 0; s < QENG_HDR_MAX_PARTS; ++s) {
        out->bitsPerSample[s] = s == 0 ? 8 : 0;
        out->bytesPerLine[s] = s == 0 ? op.out_w : 0;
    }
    out->alignment = 0;
    out->dims[0] = op.out_w;
    out->dims[1] = op.out_h;
    out->minimumChunk = op.out_w;
    const std::uint64_t in_total = QEngHeaderGetTotalBytes(in) > 0 ? std::uint64_t(QEngHeaderGetTotalBytes(in)) : 0;
    std::uint64_t lines = in_total != 0 ? in->preferredChunk / in_total / op.n : 0;
    if (lines == 0) lines = 32;
    out->preferredChunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(lines * op.out_w, 0xffffffffu));
    op.taken = 0;
    b->workCallback.svisvo = work;
    // From n = 8 on an output line is never longer than an input line.
    return QEBase_SVISVO(b, in, out, op.n >= 8 ? 1 : 0);
}

}  // namespace
}  // namespace subsample

extern "C" IMGFORGE_API int QEngSubsample(QEngArgv argv, QEngState** state) {
    return opkit::run_op<subsample::SubsampleOp>(state, "QEngSubsample", {subsample::begin_image},
                                                 [&](subsample::SubsampleOp& op) { return subsample::init(op, argv); });
}

namespace subsample {
extern const QEngFuncDesc descriptor = opkit::Describe("subsample", "QEngSubsample", QEngSubsample)
                                           .args(subsample_args)
                                           .color_spaces(subsample_spaces)
                                           .bit_depths(subsample_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(subsample_tests)
                                           .about("fast binary reduction to gray", "")
                                           .categories(subsample_categories);
}  // namespace subsample
}  // namespace imgforge
