// Bilevel to grey through 3 x 3 windows. A 12-bit group code (4 columns x 3 rows) holds the
// windows of its two middle pixels, so one lookup in a 4096-entry table built per call
// gives two type-1 outputs, or the halved sum of two lookups for type 2. The three rows'
// bits are interleaved column by column first, so each code is one shift and mask.
#include "ipbintogray.h"

#include "ipshared/i_utils.h"

#include <cstring>

namespace {

using namespace convpipe::ip;

// The 34 columns -1 .. 32 of one row around a 32-pixel group, column c at bit 32 - c. The
// last group's right neighbour is white: the pixels past the width are.
inline uint64_t columns(const uint32_t* row, int32_t g, uint32_t cur, bool last) {
    return uint64_t{row[g - 1] & 1u} << 33 | uint64_t{cur} << 1 | (last ? 0u : row[g + 1] >> 31);
}

// Nine bits spread to every third bit: bit i to bit 3 i.
struct Spread {
    uint32_t v[512];
    constexpr Spread() : v() {
        for (unsigned b = 0; b < 512; ++b)
            for (unsigned i = 0; i < 9; ++i) v[b] |= (b >> i & 1u) << (3 * i);
    }
};
constexpr Spread spread9{};

inline uint64_t spread18(uint64_t bits) {
    return uint64_t{spread9.v[bits >> 9 & 511]} << 27 | spread9.v[bits & 511];
}

// Eighteen columns of the three rows interleaved, each column's top, middle and bottom bit
// side by side, the leftmost column highest: a group code is then one shift and mask.
inline uint64_t interleave(uint64_t a, uint64_t m, uint64_t b, int shift) {
    return spread18(a >> shift & 0x3FFFF) << 2 | spread18(m >> shift & 0x3FFFF) << 1 |
           spread18(b >> shift & 0x3FFFF);
}

struct Rows {
    const uint32_t *a, *m, *b;
};

// Calls emit(g, codes) for every group that sees a black pixel, with codes[i] the group
// code of columns 2 i - 1 .. 2 i + 2 (i = 0 .. 15), and blank(g) for the others.
template <class Emit, class Blank>
void walk(const BinToGrayContext* c, Rows r, Emit emit, Blank blank) {
    const int32_t groups = (c->width + 31) / 32;
    for (int32_t g = 0; g < groups; ++g) {
        const bool last = g + 1 == groups;
        const uint32_t keep = last ? c->lastMask : ~0u;
        const uint32_t ca = r.a[g] & keep, cm = r.m[g] & keep, cb = r.b[g] & keep;
        const uint32_t next = last ? 0u : (r.a[g + 1] | r.m[g + 1] | r.b[g + 1]);
        if ((ca | cm | cb | next | ((r.a[g - 1] | r.m[g - 1] | r.b[g - 1]) & 1u)) == 0) {
            blank(g);
            continue;
        }
        const uint64_t a = columns(r.a, g, ca, last), m = columns(r.m, g, cm, last),
                       b = columns(r.b, g, cb, last);
        const uint64_t left = interleave(a, m, b, 16);  // columns -1 .. 16
        const uint64_t right = interleave(a, m, b, 0);  // columns 15 .. 32
        unsigned codes[16];
        for (int i = 0; i < 8; ++i) codes[i] = static_cast<unsigned>(left >> (3 * (14 - 2 * i)) & 0xFFF);
        for (int i = 8; i < 16; ++i) codes[i] = static_cast<unsigned>(right >> (3 * (30 - 2 * i)) & 0xFFF);
        emit(g, codes);
    }
}

Rows rows_of(const void* above, const void* row, const void* below) {
    return {static_cast<const uint32_t*>(above), static_cast<const uint32_t*>(row),
            static_cast<const uint32_t*>(below)};
}

// One half of a type-2 output row; Add the second pass.
template <bool Add>
void type2(const BinToGrayContext* c, Rows r, void* dst) {
    auto* out = static_cast<uint32_t*>(dst);
    walk(
        c, r,
        [&](int32_t g, const unsigned* codes) {
            for (int j = 0; j < 4; ++j) {
                const uint32_t w = uint32_t{c->pair2[codes[4 * j]]} << 24 | uint32_t{c->pair2[codes[4 * j + 1]]} << 16 |
                                   uint32_t{c->pair2[codes[4 * j + 2]]} << 8 | c->pair2[codes[4 * j + 3]];
                if constexpr (Add) out[4 * g + j] += w;
                else out[4 * g + j] = w;
            }
        },
        [&](int32_t g) {
            for (int j = 0; j < 4; ++j) {
                if constexpr (Add) out[4 * g + j] += 0x7F7F7F7Fu;
                else out[4 * g + j] = 0x7F7F7F7Fu;
            }
        });
}

bool window_ok(int32_t w, int32_t h) { return w == 3 && h == 3; }

}  // namespace

extern "C" {

IPErrorCode ipBinToGrayQuery(const void* src, const void* dst, int32_t type, int32_t ss,
                             int32_t ds, BinToGrayFigures* f) {
    if (!f) return IPW_NULL_POINTER;
    if ((type != 1 && type != 2) ||
        ((reinterpret_cast<uintptr_t>(src) | reinterpret_cast<uintptr_t>(dst)) & 3) != 0)
        return IPS_BAD_PARAMETER;
    if (((ss | ds) & 3) != 0) return IPW_STRIDE_NOT_4;
    *f = {type, 2, 1, 32, 64, type == 1 ? 256 : 128};
    return IPS_OK;
}

IPErrorCode ipBinToGrayCreate(IPWState* st, int32_t type, int32_t ss, int32_t ds, int32_t width,
                              const uint8_t* table, int32_t ww, int32_t wh, BinToGrayContext** slot) {
    if (type != 1 && type != 2) return IP_FAIL(st, IPW_BAD_REDUCTION);
    if (!window_ok(ww, wh)) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (((ss | ds) & 3) != 0) return IP_FAIL(st, IPW_STRIDE_NOT_4);
    if (!table || !slot) return IP_FAIL(st, IPW_NULL_POINTER);
    auto* c = static_cast<BinToGrayContext*>(state_calloc(st, AllocSet::general, 1, sizeof(BinToGrayContext)));
    if (!c) return IP_FAIL(st, IPS_NO_MEMORY);
    c->type = type;
    c->width = width;
    c->srcStride = ss;
    c->dstStride = ds;
    c->lastMask = ~0u << ((32 - width % 32) % 32);
    for (unsigned key = 0; key < 4096; ++key) {
        // The entry of a group is found by its bits column by column (top, middle, bottom
        // of the leftmost column highest); its group code holds them row by row.
        unsigned code = 0;
        for (unsigned col = 0; col < 4; ++col)
            for (unsigned row = 0; row < 3; ++row)
                code |= (key >> ((3 - col) * 3 + (2 - row)) & 1u) << ((2 - row) * 4 + (3 - col));
        // Left window: bits 3..1 of each row's nibble; right window: bits 2..0.
        const unsigned left = (code >> 9 & 7) << 6 | (code >> 5 & 7) << 3 | (code >> 1 & 7);
        const unsigned right = (code >> 8 & 7) << 6 | (code >> 4 & 7) << 3 | (code & 7);
        if (type == 1)
            c->pair1[key] = static_cast<uint16_t>(table[left] << 8 | table[right]);
        else
            c->pair2[key] = static_cast<uint8_t>((table[left] + table[right]) >> 2);
    }
    *slot = c;
    return IPS_OK;
}

IPErrorCode ipBinToGrayFree(IPWState* st, BinToGrayContext** slot) {
    if (!slot) return IPW_NULL_POINTER;
    state_free(st, AllocSet::general, *slot);
    *slot = nullptr;
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType1(const BinToGrayContext* c, const void* above, const void* row,
                                const void* below, void* dst) {
    auto* out = static_cast<uint32_t*>(dst);
    walk(
        c, rows_of(above, row, below),
        [&](int32_t g, const unsigned* codes) {
            for (int j = 0; j < 8; ++j)
                out[8 * g + j] = uint32_t{c->pair1[codes[2 * j]]} << 16 | c->pair1[codes[2 * j + 1]];
        },
        [&](int32_t g) {
            for (int j = 0; j < 8; ++j) out[8 * g + j] = ~0u;
        });
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType2First(const BinToGrayContext* c, const void* above,
                                     const void* row, const void* below, void* dst) {
    type2<false>(c, rows_of(above, row, below), dst);
    return IPS_OK;
}

IPErrorCode ipBinToGrayRowType2Second(const BinToGrayContext* c, const void* above,
                                      const void* row, const void* below, void* dst) {
    type2<true>(c, rows_of(above, row, below), dst);
    return IPS_OK;
}

IPErrorCode ipBinToGrayBandRows(IPWState*, BandRecord* records, intptr_t, intptr_t, void* user) {
    const auto* c = static_cast<const BinToGrayContext*>(user);
    const BandRecord& s = records[0];
    const BandRecord& d = records[1];
    // The source record starts one row above and one word left of the first image pixel.
    const auto source_row = [&](intptr_t r) {
        return static_cast<const unsigned char*>(s.data) + (r + 1) * s.stride + 4;
    };
    for (intptr_t k = 0; k < d.rows; ++k) {
        void* out = static_cast<unsigned char*>(d.data) + k * d.stride;
        if (c->type == 1) {
            ipBinToGrayRowType1(c, source_row(k - 1), source_row(k), source_row(k + 1), out);
        } else {
            ipBinToGrayRowType2First(c, source_row(2 * k - 1), source_row(2 * k), source_row(2 * k + 1), out);
            ipBinToGrayRowType2Second(c, source_row(2 * k), source_row(2 * k + 1), source_row(2 * k + 2), out);
        }
    }
    return IPS_OK;
}

IPErrorCode ipBinToGrayRun(IPWState* st, int32_t type, void* dst, int32_t ds, const void* src,
                           int32_t ss, int32_t width, int32_t rows, int32_t ww, int32_t wh,
                           const uint8_t* table) {
    BinToGrayFigures f{};
    if (const IPErrorCode rc = ipBinToGrayQuery(src, dst, type, ss, ds, &f)) return IP_FAIL(st, rc);
    if (width < 0 || rows < 0) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const intptr_t out_rows = rows / type;
    const intptr_t out_bits = intptr_t{width} * 8 / type;
    BandRequest req[2] = {};
    req[0] = {4, 32, 8, 64, width, (intptr_t{width} + 7) / 8, type, type, 1, 1, out_rows * type,
              out_rows * type, static_cast<unsigned char*>(const_cast<void*>(src)) - ss - 4, ss, 1, 0, 0};
    req[1] = {f.outputBitsPerSourceWord / 8, f.outputBitsPerSourceWord, 0, 0, out_bits, (out_bits + 7) / 8,
              1, 1, 0, 0, out_rows, out_rows, dst, ds, 1, 1, 1};
    BandDescriptor desc[2] = {};
    if (const IPErrorCode rc = ipSetupBands(st, req, desc, 2)) return IP_FAIL(st, rc);
    BinToGrayContext* context = nullptr;
    if (const IPErrorCode rc = ipBinToGrayCreate(st, type, ss, ds, width, table, ww, wh, &context))
        return IP_FAIL(st, rc);
    // The two band records sit from the first 32-byte boundary of the work area (their
    // pointer-sized fields make them 64 bytes each here, past a 96-byte area).
    const state_ptr<unsigned char> work(
        static_cast<unsigned char*>(state_malloc(st, AllocSet::general, 2 * sizeof(BandRecord) + 32)),
        {st, AllocSet::general});
    void* cache = nullptr;
    IPErrorCode rc = work ? ipGetBandCache(st, &cache) : IPS_NO_MEMORY;
    if (rc == IPS_OK) {
        auto* records = reinterpret_cast<BandRecord*>((reinterpret_cast<uintptr_t>(work.get()) + 31) & ~uintptr_t{31});
        rc = ipRunBands(st, desc, cache, 2, records, ipBinToGrayBandRows, context);
        ipReleaseBandCache(st, cache);
    }
    ipBinToGrayFree(st, &context);
    return rc == IPS_OK ? rc : IP_FAIL(st, rc);
}

IPErrorCode ipBinToGray(IPWState* st, int32_t type, void* dst, int32_t ds, const void* src,
                        int32_t sfw, int32_t framed_rows, int32_t ss, int32_t ww, int32_t wh,
                        const uint8_t* table) {
    auto* d = static_cast<unsigned char*>(dst) + 32 * intptr_t{ds} + 32;
    const auto* s = static_cast<const unsigned char*>(src) + 32 * intptr_t{ss} + 4;
    return ipBinToGrayRun(st, type, d, ds, s, ss, sfw - 64, framed_rows - 64, ww, wh, table);
}

}  // extern "C"
