// Fuzzes the JBIG2 segment reader and region decoders: the input is an embedded segment
// stream, read segment by segment, and every generic, halftone and refinement region is
// decoded and drawn onto its page. The library's allocator is capped at 256 MB, so a
// hostile size must come back as a code; a block still held after the state is cleaned
// up is a leak and ends the run. Streams whose declared bitmaps (regions, pattern
// dictionaries, halftone grids) add up to more than 2^18 pixels are passed over before
// reading, and regions above that are read but not drawn: the library accepts bitmaps up
// to 2^30 pixels, which decode correctly but for seconds, and the replay runs thousands of
// cuts and flips of each seed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../imgforge/lib/jbig2/jbt/jb2_page_kit.h"
#include "fuzz_reach.h"

namespace {

constexpr std::size_t cap_bytes = std::size_t(256) << 20;
constexpr std::size_t header = 16;  // keeps the block's size, and its alignment
std::size_t held = 0;
long blocks = 0;

void* capped_malloc(std::size_t n) {
    if (n > cap_bytes - held) return nullptr;
    auto* p = static_cast<unsigned char*>(std::malloc(n + header));
    if (!p) return nullptr;
    std::memcpy(p, &n, sizeof n);
    held += n;
    ++blocks;
    return p + header;
}

void capped_free(void* block) {
    if (!block) return;
    auto* p = static_cast<unsigned char*>(block) - header;
    std::size_t n = 0;
    std::memcpy(&n, p, sizeof n);
    held -= n;
    --blocks;
    std::free(p);
}

void* capped_calloc(std::size_t count, std::size_t size) {
    if (size && count > cap_bytes / size) return nullptr;
    void* p = capped_malloc(count * size);
    if (p) std::memset(p, 0, count * size);
    return p;
}

void* capped_realloc(void* block, std::size_t n) {
    if (!block) return capped_malloc(n);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(block) - header, sizeof old);
    void* p = capped_malloc(n);
    if (!p) return nullptr;
    std::memcpy(p, block, old < n ? old : n);
    capped_free(block);
    return p;
}

constexpr int64_t work_pixels = int64_t(1) << 18;

uint32_t be32(const std::uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The pixels the stream's bitmaps declare, summed in 64 bits (saturating at the limit).
int64_t declared_pixels(const std::uint8_t* data, std::size_t size, JbtState* st) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    JbtAllocOps ops{capped_malloc, capped_free, capped_calloc, capped_realloc};
    JbtState* st = nullptr;
    if (Jbt_initJbtState(&st, &ops, nullptr, nullptr, nullptr, 0, 0) != 0) return 0;
    if (declared_pixels(data, size, st) > work_pixels) {
        Jbt_cleanupJbtState(&st);
        return 0;
    }
    {
        jb2kit::Page page(st);
        (void)page.read(data, size, work_pixels);
        if (page.segments > 0) fuzzreach::mark();
    }
    Jbt_cleanupJbtState(&st);
    if (blocks != 0 || held != 0) std::abort();
    return 0;
}
