// Rows between the byte order of platform bitmaps and the raster word order.
//
// A raster row holds its pixels in 32-bit words, first pixel in the most significant
// bits; on this little-endian platform byte k of a native row is therefore the byte at
// (raster row + k) XOR 3. The raster side is always word-aligned, the native side may
// start at any byte. The wide forms move 16 bytes per step and give the same bytes.
#include "ip_frames.h"

#include "i_utils.h"
#include "ip_rasterop.h"
#include "iprunlist.h"

#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "raster words are stored little-endian; the byte swap below assumes it");

namespace convpipe::ip {
namespace {

// The byte-reversed forms of n native bytes into whole words; bytes past n of the last
// word are 0 before complementing, so the tail of an In row is left clean.
template <bool Inv, int Step>
void row_in(const void* src, void* dst, int32_t pad, int32_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    std::memset(d - pad, 0, static_cast<std::size_t>(pad));
    const int32_t whole = n / 4;
    int32_t i = 0;
    for (; i + Step / 4 <= whole; i += Step / 4) {
        for (int k = 0; k < Step / 4; ++k) {
            uint32_t w;
            std::memcpy(&w, s + 4 * (i + k), 4);
            w = __builtin_bswap32(w);
            if constexpr (Inv) w = ~w;
            std::memcpy(d + 4 * (i + k), &w, 4);
        }
    }
    for (; i < whole; ++i) {
        uint32_t w;
        std::memcpy(&w, s + 4 * i, 4);
        w = __builtin_bswap32(w);
        if constexpr (Inv) w = ~w;
        std::memcpy(d + 4 * i, &w, 4);
    }
    const int32_t rest = n - 4 * whole;
    int32_t end = 4 * whole;
    if (rest > 0) {
        uint32_t w = 0;
        for (int32_t k = 0; k < rest; ++k) {
            uint32_t b = s[4 * whole + k];
            if constexpr (Inv) b ^= 0xFFu;
            w |= b << (24 - 8 * k);
        }
        std::memcpy(d + 4 * whole, &w, 4);
        end += 4;
    }
    std::memset(d + end, 0, static_cast<std::size_t>(pad));
}

template <bool Inv, int Step>
void row_out(const void* src, void* dst, int32_t n) {
    const auto* s = static_cast<const unsigned char*>(src);
    auto* d = static_cast<unsigned char*>(dst);
    const int32_t whole = n / 4;
    int32_t i = 0;
    for (; i + Step / 4 <= whole; i += Step / 4) {
        for (int k = 0; k < Step / 4; ++k) {
            uint32_t w;
            std::memcpy(&w, s + 4 * (i + k), 4);
            w = __builtin_bswap32(w);
            if constexpr (Inv) w = ~w;
            std::memcpy(d + 4 * (i + k), &w, 4);
        }
    }
    for (; i < whole; ++i) {
        uint32_t w;
        std::memcpy(&w, s + 4 * i, 4);
        w = __builtin_bswap32(w);
        if constexpr (Inv) w = ~w;
        std::memcpy(d + 4 * i, &w, 4);
    }
    for (int32_t k = 4 * whole; k < n; ++k) {
        unsigned char b = s[k ^ 3];
        if constexpr (Inv) b = static_cast<unsigned char>(~b);
        d[k] = b;
    }
}

IPErrorCode convert(IPWState* st, void* native, void* raster, int32_t row_bytes, int32_t rows,
                    int32_t pad, int complement, int32_t native_stride, int32_t raster_stride,
                    int direction, bool clear_around) {
    if ((pad & 3) != 0 || pad < 0 || (pad != 0 && direction != 0) || row_bytes < 0 || rows < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    IPNativeRowFn routine = nullptr;
    int wide = 0;
    ipSelectNativeRowRoutine(st, complement, direction, &routine, &wide);
    if (wide) ipMmxBegin(0);
    auto* n = static_cast<unsigned char*>(native);
    auto* r = static_cast<unsigned char*>(raster);
    for (int32_t i = 0; i < rows; ++i, n += native_stride, r += raster_stride) {
        if (direction == 0) routine(st, n, r, pad, row_bytes);
        else routine(st, r, n, 0, row_bytes);
    }
    if (wide) ipMmxEnd(0);
    if (!clear_around || pad == 0 || rows == 0) return 0;

    // The raster rows are the image of a framed area padBytes wide and 32 rows high.
    const int32_t mag = raster_stride < 0 ? -raster_stride : raster_stride;
    auto* lowest = static_cast<unsigned char*>(raster) +
                   (raster_stride < 0 ? int64_t{rows - 1} * raster_stride : 0);
    auto* framed = lowest - pad - int64_t{32} * mag;
    const int32_t fw = (row_bytes + 3) / 4 * 4 + 2 * pad;
    const int32_t fh = rows + 64;
    IPErrorCode rc = ipRasterOp(st, framed, fw, fh, 0, 0, 0, 0, fw, 32, 8, mag,
                                RASTEROP_CLEAR | RASTEROP_NOCLIP, nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
    if (rc == 0)
        rc = ipRasterOp(st, framed, fw, fh, 0, 0, 0, rows + 32, fw, 32, 8, mag,
                        RASTEROP_CLEAR | RASTEROP_NOCLIP, nullptr, 0, 0, 0, 0, 0, 0, 0, 0);
    if (rc != 0) return IP_FAIL(st, rc);
    return 0;
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

void ipNativeRowIn(IPWState*, const void* s, void* d, int32_t pad, int32_t n) { row_in<false, 4>(s, d, pad, n); }
void ipNativeRowInInv(IPWState*, const void* s, void* d, int32_t pad, int32_t n) { row_in<true, 4>(s, d, pad, n); }
void ipNativeRowOut(IPWState*, const void* s, void* d, int32_t, int32_t n) { row_out<false, 4>(s, d, n); }
void ipNativeRowOutInv(IPWState*, const void* s, void* d, int32_t, int32_t n) { row_out<true, 4>(s, d, n); }
void ipNativeRowInWide(IPWState*, const void* s, void* d, int32_t pad, int32_t n) { row_in<false, 16>(s, d, pad, n); }
void ipNativeRowInInvWide(IPWState*, const void* s, void* d, int32_t pad, int32_t n) { row_in<true, 16>(s, d, pad, n); }
void ipNativeRowOutWide(IPWState*, const void* s, void* d, int32_t, int32_t n) { row_out<false, 16>(s, d, n); }
void ipNativeRowOutInvWide(IPWState*, const void* s, void* d, int32_t, int32_t n) { row_out<true, 16>(s, d, n); }

IPErrorCode ipSelectNativeRowRoutine(IPWState* state, int complement, int direction,
                                     IPNativeRowFn* routine, int* wide) {
    if (!routine || !wide) return IP_FAIL(state, IPW_NULL_POINTER);
    // The plain routines: the compiler vectorises the word loop, so the wide forms buy
    // nothing here; they stay for callers that name them.
    if (direction == 0) *routine = complement ? ipNativeRowInInv : ipNativeRowIn;
    else *routine = complement ? ipNativeRowOutInv : ipNativeRowOut;
    *wide = 0;
    return 0;
}

IPErrorCode ipNativePixelConvert(IPWState* state, void* native, void* raster, int32_t rowBytes,
                                 int32_t rows, int32_t padBytes, int complement,
                                 int32_t nativeStride, int32_t rasterStride, int direction) {
    return convert(state, native, raster, rowBytes, rows, padBytes, complement, nativeStride,
                   rasterStride, direction, true);
}

IPErrorCode ipNativePixelConvertRows(IPWState* state, void* native, void* raster,
                                     int32_t rowBytes, int32_t rows, int32_t padBytes,
                                     int complement, int32_t nativeStride, int32_t rasterStride,
                                     int direction) {
    return convert(state, native, raster, rowBytes, rows, padBytes, complement, nativeStride,
                   rasterStride, direction, false);
}

int ipNativeOrderAvailable(IPWState*) { return 1; }

}  // extern "C"
