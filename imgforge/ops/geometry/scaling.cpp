// The scalers' shared geometry and buffer protocol (scaling.h).
#include "ops/geometry/scaling.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/messages.h"

namespace imgforge {
namespace scaling {

std::optional<std::uint32_t> side_of(double pixels) {
    if (!std::isfinite(pixels)) return std::nullopt;
    const double t = std::trunc(pixels);
    // The test follows truncation, so 2147483647.9 still gives 2147483647, and it precedes the
    // cast, which is undefined for a double outside the target's range.
    if (t >= 2147483648.0) return std::nullopt;
    return t < 1 ? 1u : static_cast<std::uint32_t>(t);
}

// The size arguments are tried in a fixed order, factor, afactor, awindow, window, and the first
// one set decides alone. With none set the input size stands.
std::optional<Size> common_size(const SizeArgs& a, std::uint32_t width, std::uint32_t height) {
    const double W = width, H = height;
    double w = W, h = H;
    if (a.has_factor) {
        w = a.factor * W;
        h = a.factor * H;
    } else if (a.has_afactor) {
        w = a.fx * W;
        h = a.fy * H;
    } else if (a.has_awindow) {
        w = a.awindow[0];
        h = a.awindow[1];
    } else if (a.has_window) {
        // A box side of 0 or less does not bound.
        const double box_w = a.window[0] > 0 ? a.window[0] : 16777215.0;
        const double box_h = a.window[1] > 0 ? a.window[1] : 16777215.0;
        // The follow value is the width that a box of full height would give. A 400 by 200 image
        // in a 100 by 100 box has aspect 0.5 and follow 200; the box is narrower, so the result is
        // 100 by 50.
        const double aspect = H / W, follow = box_h / aspect;
        if (box_w >= follow) {
            w = std::trunc(follow);
            h = box_h;
        } else {
            w = box_w;
            h = std::trunc(aspect * box_w);
        }
        // Comparing widths is enough because the window keeps the aspect. An unwanted enlargement
        // or reduction falls back to the input size, not to an error.
        if (a.less && w > W) {
            w = W;
            h = H;
        } else if (a.greater && w < W) {
            w = W;
            h = H;
        }
    }
    const auto sw = side_of(w), sh = side_of(h);
    if (!sw || !sh) return std::nullopt;
    return Size{*sw, *sh};
}

// Must run before set_chunk, which clears the flag and the capacity that carry the offer.
Offer take_offer(const QEngChunk& out) {
    Offer o;
    if ((out.flags & chunk_offered) != 0 && out.data != nullptr && out.capacity > 0) {
        o.data = out.data;
        o.capacity = static_cast<std::size_t>(out.capacity);
    }
    return o;
}

bool chunk_holds(QEngState* st, const QEngChunk& in, std::size_t line_bytes) {
    if (!opkit::chunk_holds(in, line_bytes)) {
        fail(st, msg::chunks, 0, "Error getting input chunk");
        return false;
    }
    return true;
}

void set_chunk(QEngChunk& out, unsigned char* data, std::size_t bytes, std::uint32_t lines, bool last) {
    out.data = lines > 0 ? data : nullptr;
    out.bytes = static_cast<int>(bytes);
    out.lines = static_cast<int>(lines);
    // Clearing capacity and flags withdraws the old offer, so data delivered here is not taken for
    // a consumer's buffer on the next call.
    out.capacity = 0;
    out.bufferRef = 0;
    out.flags = last ? QENG_CHUNK_LAST : 0;
}

unsigned char* output_buffer(opkit::ChunkOp& c, const Offer& offer, const unsigned char* in_data,
                             std::uint64_t bytes, bool in_place) {
    QEngState* st = &c.state;
    // Tested on the 64-bit count, before the casts below could narrow it.
    if (bytes > max_chunk_bytes) {
        fail(st, msg::allocation, 0, "Error allocating output buffer(%d)", 0x7fffffff);
        return nullptr;
    }
    if (offer.data != nullptr && offer.capacity >= bytes && (offer.data != in_data || in_place)) return offer.data;
    // At least one byte is reserved, so a call that makes no lines still gets a buffer and null
    // keeps meaning failure.
    if (!opkit::reserve(c, std::max<std::size_t>(static_cast<std::size_t>(bytes), 1))) {
        fail(st, msg::allocation, 0, "Error allocating output buffer(%d)", static_cast<int>(bytes));
        return nullptr;
    }
    return c.buffer;
}

int pass_through(opkit::ChunkOp& c, std::size_t line_bytes, std::uint32_t height, std::uint32_t& passed) {
    QEngState* st = &c.state;
    const Offer offer = take_offer(c.out_chunk);
    const QEngChunk in = c.in_chunk;
    if (!chunk_holds(st, in, line_bytes)) return 0;
    // Lines past the image's height are not passed on.
    const std::uint32_t lines =
        passed >= height ? 0 : std::min<std::uint32_t>(static_cast<std::uint32_t>(in.lines), height - passed);
    const std::size_t bytes = std::size_t{lines} * line_bytes;
    unsigned char* data = in.data;
    // Without a usable offer the input's own buffer is delivered uncopied.
    if (offer.data != nullptr && offer.data != in.data && offer.capacity >= bytes && bytes > 0) {
        std::memcpy(offer.data, in.data, bytes);
        data = offer.data;
    }
    // Counted before set_chunk, so the chunk that completes the height is itself marked last.
    passed += lines;
    set_chunk(c.out_chunk, data, bytes, lines, passed >= height);
    return 1;
}

std::uint32_t preferred_chunk(const QEngHeaderStruct& in, std::uint64_t in_line_bytes, std::uint32_t h,
                              std::uint64_t out_line_bytes) {
    const std::uint64_t height = in.dims[1];
    std::uint64_t bytes = 0;
    if (in_line_bytes != 0 && height != 0) {
        const std::uint64_t lines = in.preferredChunk / in_line_bytes;
        // Whole division: 600 lines from 200 give 3, but any reduction gives 0 and so ends in the
        // 32-line default.
        const std::uint64_t ratio = h / height;
        bytes = lines * ratio;  // both below 2^32
        // Saturates where the product would wrap; the return then clamps it to 32 bits.
        bytes = bytes != 0 && out_line_bytes > UINT64_MAX / bytes ? UINT64_MAX : bytes * out_line_bytes;
    }
    if (bytes == 0) bytes = 32 * out_line_bytes;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, 0xffffffffu));
}

}  // namespace scaling
}  // namespace imgforge
