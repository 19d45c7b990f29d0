// Bilevel subsampling drivers: reduction by 2 to 32 in height (vertical) and in width
// (horizontal) by the OR, the AND or the first of every group, and the two-direction
// drivers that chain a vertical and a horizontal pass.
//
// The vertical drivers combine whole 32-bit words of the group's rows. The horizontal OR
// and AND drivers run the 64-bit kernels on rows aligned to 32 bytes and the portable
// word code otherwise; both give the same image pixels and leave the pixels past the
// width in the last unit written at 0.
#include "ipsubsample.h"

#include "i_utils.h"
#include "ipkernelunit.h"
#include "iprunlist.h"

#include <cstdint>
#include <cstring>

namespace convpipe::ip {
namespace {

constexpr int32_t frame_px = 32;

unsigned char* at(void* p, intptr_t bytes) { return static_cast<unsigned char*>(p) + bytes; }
const unsigned char* at(const void* p, intptr_t bytes) {
    return static_cast<const unsigned char*>(p) + bytes;
}

bool valid_factor(int32_t n) { return n == 2 || n == 4 || n == 8 || n == 16 || n == 32; }

// First image pixel of a 1-bit framed raster: 32 rows down, one word in.
template <class P>
P image_of(P framed, int32_t stride) {
    return at(framed, intptr_t{frame_px} * stride + 4);
}

struct Or {
    static uint32_t apply(uint32_t a, uint32_t b) { return a | b; }
};
struct And {
    static uint32_t apply(uint32_t a, uint32_t b) { return a & b; }
};

// Word i of each destination row from word i of its N source rows; the row loop over i
// is left plain so the compiler can widen it.
template <int N, class Op>
void vert_rows(uint32_t* dst, intptr_t words, int32_t rows, int32_t ds, const unsigned char* src,
               int32_t ss) {
    for (int32_t y = 0; y < rows; ++y) {
        const unsigned char* group = src + intptr_t{N} * y * ss;
        auto* out = reinterpret_cast<uint32_t*>(at(dst, intptr_t{y} * ds));
        for (intptr_t i = 0; i < words; ++i) {
            uint32_t v = reinterpret_cast<const uint32_t*>(group)[i];
            for (int k = 1; k < N; ++k) v = Op::apply(v, reinterpret_cast<const uint32_t*>(group + intptr_t{k} * ss)[i]);
            out[i] = v;
        }
    }
}

template <class Op>
int32_t vert(void* dst, int32_t width, int32_t rows, int32_t ds, const void* src, int32_t ss,
             int32_t n) {
    if (!valid_factor(n) || width <= 0 || rows <= 0) return 0;
    const intptr_t words = (intptr_t{width} + 31) / 32;
    auto* d = static_cast<uint32_t*>(dst);
    const auto* s = static_cast<const unsigned char*>(src);
    switch (n) {
        case 2: vert_rows<2, Op>(d, words, rows, ds, s, ss); break;
        case 4: vert_rows<4, Op>(d, words, rows, ds, s, ss); break;
        case 8: vert_rows<8, Op>(d, words, rows, ds, s, ss); break;
        case 16: vert_rows<16, Op>(d, words, rows, ds, s, ss); break;
        default: vert_rows<32, Op>(d, words, rows, ds, s, ss); break;
    }
    return static_cast<int32_t>(words);
}

using VertDriver = int32_t (*)(IPWState*, void*, int32_t, int32_t, int32_t, const void*, int32_t, int32_t);

int32_t vert_pick_driver(IPWState* st, void* dst, int32_t w, int32_t rows, int32_t ds,
                         const void* src, int32_t ss, int32_t n) {
    if (!valid_factor(n)) return 0;
    return ipSubsampleVertPick(st, dst, w, rows, ds, src, intptr_t{n} * ss);
}

IPErrorCode vert_framed(IPWState* st, VertDriver driver, void* dst, int32_t dfw, int32_t dfh,
                        int32_t ds, const void* src, int32_t ss, int32_t n) {
    if (!dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px) return IPS_OK;
    driver(st, image_of(dst, ds), dfw - 2 * frame_px, dfh - 2 * frame_px, ds, image_of(src, ss),
           ss, n);
    return IPS_OK;
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

int32_t ipSubsampleVertOr(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                          const void* src, int32_t ss, int32_t n) {
    return vert<Or>(dst, width, rows, ds, src, ss, n);
}

int32_t ipSubsampleVertAnd(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                           const void* src, int32_t ss, int32_t n) {
    return vert<And>(dst, width, rows, ds, src, ss, n);
}

int32_t ipSubsampleVertPick(IPWState*, void* dst, int32_t width, int32_t rows, int32_t ds,
                            const void* src, intptr_t step) {
    if (width <= 0 || rows <= 0) return 0;
    const auto bytes = static_cast<std::size_t>((width + 31) / 32 * 4);
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(at(dst, intptr_t{y} * ds), at(src, y * step), bytes);
    return static_cast<int32_t>(bytes);
}

IPErrorCode ipSubsampleVertOrFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                    int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, ipSubsampleVertOr, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsampleVertAndFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                     int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, ipSubsampleVertAnd, dst, dfw, dfh, ds, src, ss, n);
}

IPErrorCode ipSubsampleVertPickFramed(IPWState* st, void* dst, int32_t dfw, int32_t dfh,
                                      int32_t ds, const void* src, int32_t ss, int32_t n) {
    return vert_framed(st, vert_pick_driver, dst, dfw, dfh, ds, src, ss, n);
}

}  // extern "C"
