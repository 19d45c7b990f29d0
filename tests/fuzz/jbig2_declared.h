// What the JBIG2 fuzz targets pass over before reading: streams whose declared bitmaps
// (regions, pattern dictionaries, halftone grids) add up to more than work_pixels. The
// library accepts bitmaps up to 2^30 pixels, which decode correctly but for seconds, and
// the replay runs thousands of cuts and flips of each seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "lib/jbig2/jbt/libjbig2/jb2segment.h"

namespace jb2work {

inline constexpr int64_t work_pixels = int64_t(1) << 18;

inline uint32_t be32(const std::uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The pixels the stream's bitmaps declare, summed in 64 bits (saturating at the limit).
inline int64_t declared_pixels(const std::uint8_t* data, std::size_t size, JbtState* st) {
    Jb2DecodeContext ctx{};
    ctx.state = st;
    Jb2DataSource src = jb2_memSource(data, intptr_t(size), st);
    int64_t total = 0;
    while (src.position < src.end && total <= work_pixels) {
        Jb2SegmentInfo seg;
        if (jb2ReadSegmentHeader(&ctx, &src, &seg) != JBT_OK) break;
        jb2FreeSegmentInfo(&seg, st);
        const std::uint8_t* d = src.data + src.position;
        const intptr_t left = src.end - src.position;
        if (seg.type == 16 && left >= 7) {
            total += int64_t(d[1]) * d[2] * (int64_t(be32(d + 3)) + 1);
        } else if (jb2IsRegionType(seg.type) && left >= 8) {
            const int64_t w = be32(d), h = be32(d + 4);
            // Each side clamped first: two 32-bit sides overflow a signed 64-bit product.
            const int64_t cap = work_pixels + 1;
            total += h == 0xFFFFFFFF ? w : std::min(std::min(w, cap) * std::min(h, cap), cap);
            if ((seg.type & 0x3C) == 20 && left >= 26)
                total += std::min(std::min(int64_t(be32(d + 18)), cap) * std::min(int64_t(be32(d + 22)), cap),
                                  work_pixels) * 16;
        }
        if (seg.dataLength == JB2_UNKNOWN_LENGTH || seg.dataLength > uint32_t(left)) break;
        src.position += seg.dataLength;
    }
    return total;
}

}  // namespace jb2work
