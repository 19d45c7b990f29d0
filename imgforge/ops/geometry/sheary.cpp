// The y shear operation: shifts each column of an 8- or 16-bit image downward by an amount
// that grows linearly from the left to the right (from the right to the left for a positive
// tangent), so the image becomes higher. Exports the init point QEngShearY.
//
// Output row n takes, in column i, input row n - s_i, so it can be made as soon as input
// row n has arrived: the input rows wait in a ring only as deep as the largest shift, and
// each column keeps its own carry from the row above (the share of the sample above that a
// fractional shift hands down), as the x shear carries along a row. Above the image a
// column reads the top fill row, below it the bottom fill row.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/memory.h"
#include "core/messages.h"
#include "core/opkit.h"
#include "ops/geometry/scaling.h"
#include "ops/geometry/shear.h"
#include "qeng_argv.h"
#include "qeng_hdrmgr.h"
#include "qeng_state.h"

namespace imgforge {
namespace sheary {
namespace {

using shear::Part;
using shear::sample;
using shear::store;
using shear::weigh;

constexpr const char* op_name = "QEngShearY";

struct ShearYOp {
    opkit::ChunkOp c;
    shear::Setup s;
    opkit::Layout out;
    std::uint32_t sheared_h;           // the full sheared height
    std::uint32_t out_w, out_h;        // after the built-in crop
    std::uint32_t crop_x, crop_y;
    std::vector<std::uint32_t> shift;  // per column: whole shift
    std::vector<unsigned> step;        // per column: fraction step
    std::vector<unsigned char> ring;   // ring_rows input lines; row r at r mod ring_rows
    std::uint32_t ring_rows;
    std::vector<unsigned char> top, bottom;  // the fill rows, in the input's line layout
    std::vector<unsigned> carry;       // per part and column
    std::vector<unsigned char> work;   // one part of one sheared row, for the built-in crop
    std::uint32_t received, made, delivered;  // input rows, output rows made, delivered
};

ShearYOp& op_of(QEngState* st) { return *std::launder(reinterpret_cast<ShearYOp*>(st)); }

const unsigned char* ring_row(const ShearYOp& op, std::uint32_t r) {
    return op.ring.data() + std::size_t{r % op.ring_rows} * op.s.in.total_bytes;
}

// One part of output row n into dst (the part's samples, full width).
template <class T>
void shear_part(ShearYOp& op, unsigned k, std::uint32_t n, unsigned char* dst) {
    const shear::Setup& s = op.s;
    const Part& p = s.parts[k];
    const unsigned full = p.bytes == 1 ? 0xffu : 0xffffu;
    unsigned* carry = op.carry.data() + std::size_t{k} * s.width;
    const unsigned char* top = op.top.data() + p.in_at;
    const unsigned char* bottom = op.bottom.data() + p.in_at;
    for (std::uint32_t i = 0; i < s.width; ++i) {
        const std::uint32_t shift = op.shift[i];
        if (n < shift) {  // above the image: the top fill, unblended
            store<T>(dst, i, p.full ? 0 : sample<T>(top, i));
            continue;
        }
        const std::uint32_t m = n - shift;
        unsigned v;
        if (m >= s.height)
            v = p.full ? 0 : sample<T>(bottom, i);
        else
            v = p.full ? full : sample<T>(ring_row(op, m) + p.in_at, i);
        if (!p.interpolate || s.bins == 0) {
            store<T>(dst, i, v);
            continue;
        }
        const unsigned w = weigh(v, op.step[i], s.bins);
        store<T>(dst, i, w + carry[i]);
        carry[i] = v - w;
    }
}

// The fill rows and the carries, once the first input row is at hand.
void start(ShearYOp& op, const unsigned char* first) {
    const shear::Setup& s = op.s;
    for (const Part& p : s.parts) {
        if (p.full) continue;
        for (std::uint32_t i = 0; i < s.width; ++i) {
            const unsigned v = p.edge ? (p.bytes == 1 ? sample<std::uint8_t>(first + p.in_at, i)
                                                      : sample<std::uint16_t>(first + p.in_at, i))
                                      : p.fill;
            if (p.bytes == 1) {
                store<std::uint8_t>(op.top.data() + p.in_at, i, v);
                store<std::uint8_t>(op.bottom.data() + p.in_at, i, v);
            } else {
                store<std::uint16_t>(op.top.data() + p.in_at, i, v);
                store<std::uint16_t>(op.bottom.data() + p.in_at, i, v);
            }
        }
    }
    for (unsigned k = 0; k < s.count; ++k) {
        const Part& p = s.parts[k];
        for (std::uint32_t i = 0; i < s.width; ++i) {
            const unsigned v =
                p.full ? 0 : p.bytes == 1 ? sample<std::uint8_t>(op.top.data() + p.in_at, i)
                                          : sample<std::uint16_t>(op.top.data() + p.in_at, i);
            op.carry[std::size_t{k} * s.width + i] = v - weigh(v, op.step[i], s.bins == 0 ? 2 : s.bins);
        }
    }
}

// The bottom fill row of an edge-replicated part: the last input row's samples.
void finish(ShearYOp& op, const unsigned char* last) {
    for (const Part& p : op.s.parts)
        if (p.edge) std::memcpy(op.bottom.data() + p.in_at, last + p.in_at, std::size_t{op.s.width} * p.bytes);
}

// Makes output row n; copies it into out when it lies in the window delivered.
void make_row(ShearYOp& op, std::uint32_t n, unsigned char* out) {
    const shear::Setup& s = op.s;
    const bool cropped = s.xyzzy;
    for (unsigned k = 0; k < s.count; ++k) {
        const Part& p = s.parts[k];
        unsigned char* to = cropped || out == nullptr ? op.work.data() : out + p.out_at;
        if (p.bytes == 1)
            shear_part<std::uint8_t>(op, k, n, to);
        else
            shear_part<std::uint16_t>(op, k, n, to);
        if (cropped && out != nullptr)
            std::memcpy(out + p.out_at, op.work.data() + std::size_t{op.crop_x} * p.bytes, std::size_t{op.out_w} * p.bytes);
    }
}

int process(QEngState* st) {
    return engine_guard(st, [&]() -> int {
        ShearYOp& op = op_of(st);
        const shear::Setup& s = op.s;
        const scaling::Offer offer = scaling::take_offer(op.c.out_chunk);
        const QEngChunk in = op.c.in_chunk;
        const std::uint32_t lines =
            in.lines > 0 ? std::min<std::uint32_t>(std::uint32_t(in.lines), s.height - op.received) : 0;
        if (lines > 0 && !scaling::chunk_holds(st, in, s.in.total_bytes)) return 0;
        const std::uint32_t end = std::min(op.sheared_h, op.crop_y + op.out_h);  // rows made at most
        // Rows this call can make: one per input row, and past the input all that remain
        // (as many as one chunk holds; later calls with no input go on).
        std::uint64_t can = std::uint64_t{op.received} + lines;
        if (op.received + lines == s.height) can = end;
        const std::uint64_t cap = scaling::max_chunk_bytes / std::max<std::size_t>(op.out.total_bytes, 1);
        can = std::min<std::uint64_t>({can, end, std::uint64_t{op.made} + cap});
        auto delivered_below = [&](std::uint64_t n) {
            return std::uint32_t(n <= op.crop_y ? 0 : std::min<std::uint64_t>(n - op.crop_y, op.out_h));
        };
        const std::uint32_t rows = delivered_below(can) - delivered_below(op.made);
        unsigned char* dst =
            scaling::output_buffer(op.c, offer, in.data, std::uint64_t{rows} * op.out.total_bytes, false);
        if (dst == nullptr) return 0;
        std::uint32_t written = 0;
        auto make_until = [&](std::uint64_t n_end) {
            for (; op.made < n_end; ++op.made) {
                unsigned char* out = nullptr;
                if (op.made >= op.crop_y && op.made < op.crop_y + op.out_h)
                    out = dst + std::size_t{written++} * op.out.total_bytes;
                make_row(op, op.made, out);
            }
        };
        for (std::uint32_t r = 0; r < lines; ++r) {
            const unsigned char* src = in.data + std::size_t{r} * s.in.total_bytes;
            std::memcpy(op.ring.data() + std::size_t{op.received % op.ring_rows} * s.in.total_bytes, src,
                        s.in.total_bytes);
            if (op.received == 0) start(op, src);
            if (op.received + 1 == s.height) finish(op, src);
            ++op.received;
            make_until(std::min<std::uint64_t>(op.received, can));
        }
        make_until(can);
        op.delivered += written;
        scaling::set_chunk(op.c.out_chunk, dst, std::size_t{written} * op.out.total_bytes, written,
                           op.delivered >= op.out_h);
        return 1;
    });
}

const int sheary_depths[] = {8, 16, -1};
const char* const sheary_categories[] = {"transformer", nullptr};

// The centred window of the y shear's built-in crop: 1, or 0 with the refusal recorded.
int xyzzy_window(QEngState* st, double t, double OW, double OH, double IH, ShearYOp& op) {
    const double X = 2 * std::atan(t), S = std::fabs(std::sin(X)), C = std::fabs(std::cos(X)), a = std::fabs(t);
    const double g = X >= 1.5707 && X <= 1.571 ? 0 : 1;
    const double u1 = std::trunc(OW - IH * S + g), u2 = std::trunc(IH - a * u1 + g);
    const double u3 = std::trunc(u2 * S + g), u4 = std::trunc(u1 * C + g);
    const double u5 = std::trunc(u1 * S + g), u6 = std::trunc(u2 * C + g);
    const double x = std::trunc((OW - (u3 + u4)) / 2), y = std::trunc((OH - (u5 + u6)) / 2 + g);
    double w = std::trunc(u3 + u4) + g, h = std::trunc(u5 + u6) + g;
    if (!(x >= 0 && y >= 0 && x < OW && y < OH))
        return fail(st, msg::arguments, 0, "Problem with XYZZY, crop start is outside of image");
    // The rounding may reach a pixel past the sheared image: the window stops at its edge.
    w = std::min(w, OW - x);
    h = std::min(h, OH - y);
    if (!(w >= 1 && h >= 1)) return fail(st, msg::arguments, 0, "Problem with XYZZY, crop start is outside of image");
    op.crop_x = std::uint32_t(x);
    op.crop_y = std::uint32_t(y);
    op.out_w = std::uint32_t(w);
    op.out_h = std::uint32_t(h);
    return 1;
}

int init(ShearYOp& op, QEngArgv argv) {
    QEngState* st = &op.c.state;
    st->name = op_name;
    shear::Setup& s = op.s;
    if (const int r = shear::set_up(st, argv, shear::Axis::y, s); r != 1) return r;
    const double a = std::fabs(s.t);
    const double high = std::trunc(a * double(s.width) + double(s.height));
    if (!(high <= double(0x7fffffff))) return opkit::refuse(st, msg::arguments, "The sheared image passes 2^31 lines");
    op.sheared_h = std::uint32_t(high);
    op.out_w = s.width;
    op.out_h = op.sheared_h;
    if (s.xyzzy)
        if (const int r = xyzzy_window(st, s.t, double(s.width), high, double(s.height), op); r != 1) return r;
    opkit::Layout& out = op.out;
    if (const int r = shear::make_output(st, s, op.c.headers, op.out_w, op.out_h, out); r != 1) return r;

    op.shift.resize(s.width);
    op.step.resize(s.width);
    std::uint32_t deepest = 0;
    for (std::uint32_t i = 0; i < s.width; ++i) {
        shear::shift_of(a * double(s.t < 0 ? i : s.width - 1 - i), s.bins, op.shift[i], op.step[i]);
        deepest = std::max(deepest, op.shift[i]);
    }
    // The ring reaches back as far as the largest shift; rounded whole shifts may pass
    // |t| W, so it is sized from the shifts themselves.
    op.ring_rows = std::max<std::uint32_t>(std::min<std::uint32_t>(deepest + 1, s.height), 1);
    const std::uint64_t ring_bytes = std::uint64_t{op.ring_rows} * s.in.total_bytes;
    if (ring_bytes > scaling::max_chunk_bytes)
        return opkit::refuse(st, msg::arguments, "The shear reaches back past 2^31 bytes");
    op.ring.assign(std::size_t(ring_bytes), 0);
    op.top.assign(s.in.total_bytes, 0);
    op.bottom.assign(s.in.total_bytes, 0);
    op.carry.assign(std::size_t{s.count} * s.width, 0);
    if (s.xyzzy) op.work.resize(std::size_t{s.width} * 2);
    st->flags |= scaling::state_takes_offers;
    st->processPoint = process;
    return 1;
}

}  // namespace
}  // namespace sheary

extern "C" IMGFORGE_API int QEngShearY(QEngArgv argv, QEngState** state) {
    return opkit::run_chunk_op<sheary::ShearYOp>(state, nullptr,
                                                 [&](sheary::ShearYOp& op) { return sheary::init(op, argv); });
}

namespace sheary {
const char* const sheary_tests[] = {"sheary -infile %data/tests/wedge.int -angle 10 : crc -expect 58176", nullptr};
extern const QEngFuncDesc descriptor = opkit::Describe("sheary", "QEngShearY", QEngShearY)
                                           .args(shear::args)
                                           .bit_depths(sheary_depths)
                                           .interleaves(QENG_DESC_SCANLINE)
                                           .tests(sheary_tests)
                                           .about("applies a Y shear to an image", "")
                                           .categories(sheary_categories);
}  // namespace sheary
}  // namespace imgforge
