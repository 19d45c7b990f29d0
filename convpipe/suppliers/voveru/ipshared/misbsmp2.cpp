// Decimation drivers of 1-, 4- and 8-bit rasters and the two-thirds row kernels.
//
// Decimation keeps source pixel (n x, n y) for destination pixel (x, y). It runs through
// the band machinery as one band over the whole image, with one callback per depth; the
// 1-bit factors 2 and 4 gather pixels through byte tables built per call. Only the last,
// partial unit of a row is assembled pixel by pixel, from pixels inside the width, so the
// larger factors never read source pixels past n x W.
#include "ipsubsample.h"

#include "ip_convtables.h"
#include "i_subsample.h"
#include "i_utils.h"

#include <cstdint>
#include <cstring>

namespace convpipe::ip {
namespace {

using namespace subsample;
uint32_t word(const void* row, intptr_t i) {
    uint32_t w;
    std::memcpy(&w, at(row, 4 * i), 4);
    return w;
}
void put_word(void* row, intptr_t i, uint32_t w) { std::memcpy(at(row, 4 * i), &w, 4); }
// Logical byte k of a row of words lies at (row + k) XOR 3.
uint8_t byte_at(const void* row, intptr_t k) { return *at(row, k ^ 3); }
void put_byte(void* row, intptr_t k, uint8_t b) { *at(row, k ^ 3) = b; }
// Pixel x of a row of `depth`-bit pixels.
uint32_t pixel(const void* row, int64_t x, int depth) {
    const int64_t bit = x * depth;
    return (word(row, static_cast<intptr_t>(bit / 32)) >> (32 - depth - bit % 32)) &
           ((1u << depth) - 1u);
}

// Moves a framed origin to the first image pixel.
template <class P>
P image_of(P framed, int32_t stride, int depth) {
    return at(framed, intptr_t{frame_px} * stride + frame_px * depth / 8);
}


// The mask that keeps the first w mod k pixels of a unit of k pixels of `depth` bits held
// in the top of a 32-bit word (all of them when w fills the unit).
uint32_t last_unit_mask(int32_t w, int k, int depth) {
    const int used = w % k;
    if (used == 0) return 0xFFFFFFFFu;
    return ~(0xFFFFFFFFu >> (used * depth));
}

IPErrorCode band1(const BandRecord& s, const BandRecord& d, const IPSubsampleRunRecord& run) {
    const int32_t n = run.factor;
    const intptr_t w = d.widthBits;
    const intptr_t whole = w / 8, bytes = (w + 7) / 8;
    const uint8_t* t = run.table;
    for (intptr_t y = 0; y < d.rows; ++y) {
        const void* sr = at(s.data, y * n * s.stride);
        void* dr = at(d.data, y * d.stride);
        for (intptr_t k = 0; k < bytes; ++k) {
            uint32_t b = 0;
            if (n == 2) {
                b = static_cast<uint32_t>(t[byte_at(sr, 2 * k)] << 4 | t[byte_at(sr, 2 * k + 1)]);
            } else if (n == 4) {
                for (int j = 0; j < 4; ++j) b = b << 2 | t[byte_at(sr, 4 * k + j)];
            } else {
                // One pixel from the top bit of every n / 8-th source byte.
                const int step = n / 8;
                const int count = k < whole ? 8 : static_cast<int>(w % 8);
                for (int j = 0; j < count; ++j)
                    b |= static_cast<uint32_t>(byte_at(sr, (8 * k + j) * step) >> 7) << (7 - j);
            }
            if (k == bytes - 1) b &= run.lastMask;
            put_byte(dr, k, static_cast<uint8_t>(b));
        }
    }
    return IPS_OK;
}

// The high nibbles of a word of 4-bit pixels (pixels 0, 2, 4, 6) as the top 16 bits.
uint32_t even_nibbles(uint32_t w) {
    w &= 0xF0F0F0F0u;
    w = (w | w << 4) & 0xFF00FF00u;
    return (w | w << 8) & 0xFFFF0000u;
}

IPErrorCode band4(const BandRecord& s, const BandRecord& d, const IPSubsampleRunRecord& run) {
    const int32_t n = run.factor;
    const intptr_t w = d.widthBits;
    const intptr_t whole = w / 8, words = (w + 7) / 8;
    for (intptr_t y = 0; y < d.rows; ++y) {
        const void* sr = at(s.data, y * n * s.stride);
        void* dr = at(d.data, y * d.stride);
        if (n == 2) {
            for (intptr_t i = 0; i < words; ++i) {
                uint32_t o = even_nibbles(word(sr, 2 * i)) | even_nibbles(word(sr, 2 * i + 1)) >> 16;
                if (i == words - 1) o &= run.lastMask;
                put_word(dr, i, o);
            }
            continue;
        }
        for (intptr_t i = 0; i < whole; ++i) {
            uint32_t o = 0;
            if (n == 4) {
                // Pixels 0 and 4 of each of four source words.
                for (int j = 0; j < 4; ++j) {
                    const uint32_t v = word(sr, 4 * i + j);
                    o = o << 8 | (v >> 24 & 0xF0u) | (v >> 12 & 0x0Fu);
                }
            } else {
                const intptr_t step = n / 8;
                for (int j = 0; j < 8; ++j) o = o << 4 | word(sr, (8 * i + j) * step) >> 28;
            }
            put_word(dr, i, o);
        }
        if (whole < words) {
            uint32_t o = 0;
            for (intptr_t x = 8 * whole; x < w; ++x)
                o |= pixel(sr, x * n, 4) << (28 - 4 * (x % 8));
            put_word(dr, whole, o);
        }
    }
    return IPS_OK;
}

IPErrorCode band8(const BandRecord& s, const BandRecord& d, const IPSubsampleRunRecord& run) {
    const int32_t n = run.factor;
    const intptr_t w = d.widthBits;
    const intptr_t whole = w / 4;
    for (intptr_t y = 0; y < d.rows; ++y) {
        const void* sr = at(s.data, y * n * s.stride);
        void* dr = at(d.data, y * d.stride);
        if (n == 2) {
            for (intptr_t i = 0; i < whole; ++i) {
                const uint32_t a = word(sr, 2 * i), b = word(sr, 2 * i + 1);
                const uint32_t hi = (a & 0xFF000000u) | (a & 0x0000FF00u) << 8;
                const uint32_t lo = (b & 0xFF000000u) | (b & 0x0000FF00u) << 8;
                put_word(dr, i, hi | lo >> 16);
            }
        } else {
            const intptr_t step = n / 4;
            for (intptr_t i = 0; i < whole; ++i) {
                uint32_t o = 0;
                for (int j = 0; j < 4; ++j) o = o << 8 | word(sr, (4 * i + j) * step) >> 24;
                put_word(dr, i, o);
            }
        }
        // The last pixels byte by byte: the rest of their word is left as it was.
        for (intptr_t x = 4 * whole; x < w; ++x)
            put_byte(dr, x, static_cast<uint8_t>(pixel(sr, x * n, 8)));
    }
    return IPS_OK;
}

template <IPErrorCode (*Body)(const BandRecord&, const BandRecord&, const IPSubsampleRunRecord&)>
IPErrorCode run_band(IPWState* st, BandRecord* records, void* user) {
    if (!records || !user) return IP_FAIL(st, IPW_NULL_POINTER);
    return Body(records[0], records[1], *static_cast<const IPSubsampleRunRecord*>(user));
}

// 4 or 8-bit pixel x of a row.
template <int Depth>
uint32_t px(const void* row, intptr_t x) {
    constexpr int per_word = 32 / Depth;
    return (word(row, x / per_word) >> (32 - Depth - Depth * (x % per_word))) & ((1u << Depth) - 1u);
}

template <int Depth>
uint32_t blend(uint32_t a, uint32_t b, uint32_t c) {
    if constexpr (Depth == 4) return (2 * a + b + c) / 4;
    else return a / 2 + b / 4 + c / 4;
}

// Each three source columns give two output pixels: the left one from the block's first
// column, the right one from its third, both with the middle column and the middle row.
template <int Depth>
void reduce_3to2_row(void* dst_row, int32_t width, const void* corner, intptr_t middle_step,
                     uint32_t last_mask) {
    if (width <= 0) return;
    constexpr int per_word = 32 / Depth;
    const void* middle = at(corner, middle_step);
    const intptr_t words = (intptr_t{width} + per_word - 1) / per_word;
    for (intptr_t i = 0; i < words; ++i) {
        uint32_t o = 0;
        for (int j = 0; j < per_word; ++j) {
            const intptr_t x = i * per_word + j;
            const intptr_t bx = 3 * (x / 2), cx = x % 2 ? bx + 2 : bx;
            const uint32_t v = blend<Depth>(px<Depth>(corner, cx), px<Depth>(corner, bx + 1),
                                            px<Depth>(middle, cx));
            o |= v << (32 - Depth - Depth * j);
        }
        if (i == words - 1) o &= last_mask;
        put_word(dst_row, i, o);
    }
}

// The two-thirds reduction of a channel: output rows in pairs from source row triples.
template <int Depth>
IPErrorCode reduce_3to2(IPWState* st, void* dst, int32_t w, int32_t h, int32_t ds,
                        const void* src, int32_t ss) {
    const uint32_t mask = last_unit_mask(w, 32 / Depth, Depth);
    for (int32_t y = 0; y < h; ++y) {
        const int64_t corner_row = 3 * int64_t{y / 2} + (y % 2 ? 2 : 0);
        const void* corner = at(src, static_cast<intptr_t>(corner_row * ss));
        void* out = at(dst, intptr_t{y} * ds);
        if constexpr (Depth == 4) ipReduce3To2Row4(st, out, w, corner, y % 2 ? -ss : ss, mask);
        else ipReduce3To2Row8(st, out, w, corner, y % 2 ? -ss : ss, mask);
    }
    return IPS_OK;
}

template <int Depth>
IPErrorCode framed(IPWState* st, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                   const void* src, int32_t ss, int32_t code) {
    if (!dst || !src || dfw < 2 * frame_px || dfh < 2 * frame_px)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t w = dfw - 2 * frame_px, h = dfh - 2 * frame_px;
    void* d = image_of(dst, ds, Depth);
    const void* s = image_of(src, ss, Depth);
    IPSubsampleRunRecord run{code, nullptr, 0xFFFFFFFFu};
    if constexpr (Depth == 1) {
        run.lastMask = last_unit_mask(w, 8, 1) >> 24;
        uint8_t* table = nullptr;
        if (code == 2 && ipBuildPairReduceTable(st, &table)) return IP_FAIL(st, IPS_NO_MEMORY);
        if (code == 4 && ipBuildQuadReduceTable(st, &table)) return IP_FAIL(st, IPS_NO_MEMORY);
        const state_ptr<uint8_t> held(table, {st, AllocSet::general});
        run.table = table;
        return ipSubsampleRun(st, d, w, h, ds, s, ss, code, 1, &run);
    } else {
        if (code == 1) {
            if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) != 0)
                return IP_FAIL(st, IPS_BAD_PARAMETER);
            if (((ds | ss) & 3) != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
            return reduce_3to2<Depth>(st, d, w, h, ds, s, ss);
        }
        if (Depth == 4 && code == 2) run.lastMask = last_unit_mask(w, 8, 4);
        return ipSubsampleRun(st, d, w, h, ds, s, ss, code, Depth, &run);
    }
}

}  // namespace
}  // namespace convpipe::ip

using namespace convpipe::ip;

extern "C" {

IPErrorCode ipSubsampleSetup(IPWState* st, const void* src, const void* dst, int32_t depth,
                             int32_t factor, int32_t ss, int32_t ds, IPSubsampleUnits* units) {
    if (!units) return IP_FAIL(st, IPW_NULL_POINTER);
    if ((depth != 1 && depth != 4 && depth != 8) || !valid_factor(factor))
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 3) != 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (((ss | ds) & 3) != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
    *units = {32 / depth, factor * 32 / depth, 4 * factor, factor};
    return IPS_OK;
}

IPErrorCode ipSubsampleRun(IPWState* st, void* dst, int32_t w, int32_t h, int32_t ds,
                           const void* src, int32_t ss, int32_t factor, int32_t depth,
                           IPSubsampleRunRecord* run) {
    if (!run) return IP_FAIL(st, IPW_NULL_POINTER);
    IPSubsampleUnits units{};
    if (const IPErrorCode rc = ipSubsampleSetup(st, src, dst, depth, factor, ss, ds, &units))
        return IP_FAIL(st, rc);
    if (w < 0 || h < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const intptr_t sw = intptr_t{factor} * w, sh = intptr_t{factor} * h;
    BandRequest req[2] = {};
    // Widths in pixels: the callbacks read them back from the band records as such.
    req[0] = {4, 32, 0, 0, sw, (sw * depth + 7) / 8, factor, factor, 0, 0, sh, sh,
              const_cast<void*>(src), ss, 1, 0, 0};
    req[1] = {4, 32, 0, 0, w, (intptr_t{w} * depth + 7) / 8, 1, 1, 0, 0, h, h, dst, ds, 1, 1, 1};
    BandDescriptor desc[2] = {};
    if (const IPErrorCode rc = ipSetupBands(st, req, desc, 2)) return IP_FAIL(st, rc);
    // The two band records sit from the first 32-byte boundary of the work area.
    const state_ptr<unsigned char> work(
        static_cast<unsigned char*>(state_malloc(st, AllocSet::general, 2 * sizeof(BandRecord) + 32)),
        {st, AllocSet::general});
    if (!work) return IP_FAIL(st, IPS_NO_MEMORY);
    const auto base = reinterpret_cast<uintptr_t>(work.get());
    auto* records = reinterpret_cast<BandRecord*>((base + 31) & ~uintptr_t{31});
    void* cache = nullptr;
    if (ipGetBandCache(st, &cache) != IPS_OK || !cache) return IP_FAIL(st, IPW_NULL_POINTER);
    const BandCallback callback = depth == 1 ? ipSubsampleBand1 : depth == 4 ? ipSubsampleBand4
                                                                             : ipSubsampleBand8;
    const IPErrorCode rc = ipRunBands(st, desc, cache, 2, records, callback, run);
    ipReleaseBandCache(st, cache);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

IPErrorCode ipSubsampleBand1(IPWState* st, BandRecord* records, intptr_t, intptr_t, void* user) {
    return run_band<band1>(st, records, user);
}
IPErrorCode ipSubsampleBand4(IPWState* st, BandRecord* records, intptr_t, intptr_t, void* user) {
    return run_band<band4>(st, records, user);
}
IPErrorCode ipSubsampleBand8(IPWState* st, BandRecord* records, intptr_t, intptr_t, void* user) {
    return run_band<band8>(st, records, user);
}

void ipReduce3To2Row4(IPWState*, void* dst, int32_t width, const void* corner, intptr_t step,
                      uint32_t mask) {
    reduce_3to2_row<4>(dst, width, corner, step, mask);
}
void ipReduce3To2Row8(IPWState*, void* dst, int32_t width, const void* corner, intptr_t step,
                      uint32_t mask) {
    reduce_3to2_row<8>(dst, width, corner, step, mask);
}

IPErrorCode ipSubsampleFramed1(IPWState* st, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                               const void* src, int32_t ss, int32_t code) {
    return framed<1>(st, dst, dfw, dfh, ds, src, ss, code);
}
IPErrorCode ipSubsampleFramed4(IPWState* st, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                               const void* src, int32_t ss, int32_t code) {
    return framed<4>(st, dst, dfw, dfh, ds, src, ss, code);
}
IPErrorCode ipSubsampleFramed8(IPWState* st, void* dst, int32_t dfw, int32_t dfh, int32_t ds,
                               const void* src, int32_t ss, int32_t code) {
    return framed<8>(st, dst, dfw, dfh, ds, src, ss, code);
}

}  // extern "C"
