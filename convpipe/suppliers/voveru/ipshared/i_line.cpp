// Lines and spans: Bresenham steps along the major axis; at depth 1, runs of an x-major
// line on one row are written as one span.
#include "ip_line.h"

#include "ip_rasterop.h"

#include "i_utils.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace {

// y counts from the image's first row, so the frame rows above are added; the offset is computed
// in 64 bits.
uint8_t* row_at(void* origin, int32_t stride, int32_t frame_y, int32_t y) {
    return static_cast<uint8_t*>(origin) + (int64_t{y} + frame_y) * stride;
}

// Pixels fill each 32-bit word from its top bits down. At depth 4, framed column 3 starts at bit
// 12, so shift is 16 and mask 0x000F0000. Value bits beyond the depth are masked off.
void put_pixel(void* origin, int32_t stride, int32_t depth, int32_t fx, int32_t fy, int32_t x,
               int32_t y, uint32_t value) {
    auto* row = reinterpret_cast<uint32_t*>(row_at(origin, stride, fy, y));
    const int64_t bit = (int64_t{x} + fx) * depth;
    const unsigned shift = 32u - static_cast<unsigned>(depth) - static_cast<unsigned>(bit % 32);
    // Depth 32 is handled apart because shifting a 32-bit one by 32 is undefined; 0 - 1 gives the
    // full mask.
    const uint32_t mask = ((depth == 32 ? 0u : (1u << depth)) - 1u) << shift;
    uint32_t& w = row[bit / 32];
    w = (w & ~mask) | ((value << shift) & mask);
}

}  // namespace

extern "C" {

// Both ends are inclusive, and bit 0 is the top bit of the first word. A negative start or
// reversed span writes nothing and still returns success.
IPErrorCode ipFillSpan1(IPWState*, void* row, int32_t firstBit, int32_t lastBit, int32_t value) {
    if (firstBit < 0 || lastBit < firstBit) return IPS_OK;
    auto* w = static_cast<uint32_t*>(row);
    const bool set = (value & 0xFF) != 0;
    const int32_t first = firstBit / 32, last = lastBit / 32;
    const uint32_t head = 0xFFFFFFFFu >> (firstBit % 32);
    const uint32_t tail = 0xFFFFFFFFu << (31 - lastBit % 32);
    auto apply = [set](uint32_t& word, uint32_t mask) { word = set ? (word | mask) : (word & ~mask); };
    // Within one word the two masks must be combined: bits 5 to 9 give 0x07FFFFFF & 0xFFC00000 =
    // 0x07C00000, five bits.
    if (first == last) {
        apply(w[first], head & tail);
        return IPS_OK;
    }
    apply(w[first], head);
    for (int32_t i = first + 1; i < last; ++i) w[i] = set ? 0xFFFFFFFFu : 0u;
    apply(w[last], tail);
    return IPS_OK;
}

IPErrorCode ipDrawLine(IPWState* st, void* origin, int32_t framedWidth, int32_t framedHeight,
                       int32_t depth, int32_t stride, int32_t frameX, int32_t frameY, int32_t x0,
                       int32_t y0, int32_t x1, int32_t y1, int32_t value) {
    if (depth != 1 && depth != 2 && depth != 4 && depth != 8) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const uint32_t v = depth == 1 ? (value != 0) : static_cast<uint32_t>(value);
    // Also catches a single point, where both differences are zero, so the stepping below has
    // nonzero dx and dy.
    if (x0 == x1 || y0 == y1) {
        const int32_t x = std::min(x0, x1), y = std::min(y0, y1);
        const int32_t w = std::abs(x1 - x0) + 1, h = std::abs(y1 - y0) + 1;
        if (depth == 1)
            return ipRasterOp(st, origin, framedWidth, framedHeight, frameX, frameY, x, y, w, h, 1,
                              stride, value ? RASTEROP_SET : RASTEROP_CLEAR, nullptr, 0, 0, 0, 0,
                              0, 0, 0, 0);
        for (int32_t j = 0; j < h; ++j)
            for (int32_t i = 0; i < w; ++i)
                put_pixel(origin, stride, depth, frameX, frameY, x + i, y + j, v);
        return IPS_OK;
    }
    // Afterwards x only rises and just y can go either way; both pairs swap so the end points stay
    // intact.
    if (x1 < x0) std::swap(x0, x1), std::swap(y0, y1);
    const int64_t dx = int64_t{x1} - x0, dy = std::llabs(int64_t{y1} - y0);
    const bool down = y1 > y0;
    const bool x_major = dx >= dy;
    const int64_t major = x_major ? dx : dy, minor = x_major ? dy : dx;
    // Decides ties, where err is 0: a descending line steps at once, a rising one waits. So
    // (0,0)-(2,1) and (0,1)-(2,0) both pass through (1,1).
    const int64_t no_step_below = down ? 0 : 1;
    int64_t err = 2 * minor - major;
    int32_t x = x0, y = y0;
    const int32_t ystep = down ? 1 : -1;
    int32_t span_start = x;
    for (int64_t n = 0; n <= major; ++n) {
        // At depth 1 an x-major line is collected into spans instead.
        if (depth != 1 || !x_major) put_pixel(origin, stride, depth, frameX, frameY, x, y, v);
        const bool minor_step = err >= no_step_below;
        err += minor_step ? 2 * minor - 2 * major : 2 * minor;
        // Leaving before the move keeps x and y on the end pixel, which the last span below relies
        // on.
        if (n == major) break;
        if (x_major) {
            // The row is about to change, so the run up to x is written while y still names its
            // row.
            if (minor_step && depth == 1) {
                ipFillSpan1(st, row_at(origin, stride, frameY, y), span_start + frameX, x + frameX,
                            value);
                span_start = x + 1;
            }
            ++x;
            if (minor_step) y += ystep;
        } else {
            y += ystep;
            if (minor_step) ++x;
        }
    }
    // The loop writes a run only when the row changes, so the final one is still pending here.
    if (depth == 1 && x_major)
        ipFillSpan1(st, row_at(origin, stride, frameY, y), span_start + frameX, x + frameX, value);
    return IPS_OK;
}

}  // extern "C"
