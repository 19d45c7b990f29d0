// The morphology kernel generator and the strip kernel that runs what it generates.
//
// A kernel is a record, not machine code: the generator orients the element (dilation
// reflects it through its centre, so both operations read S(p + d) of the oriented
// element), drops a dilation element's empty top and bottom rows, and lists the kept rows'
// entries. The strip kernel keeps a window of the last H source rows: each source row is
// read once per strip, when it enters the window, and the shifted copies of its word that
// the element asks for are stored in the work area, where the next H - 1 output rows find
// them again. Record layout (bytes):
//   0 kind (1 dilation, 2 erosion)   1 kept rows H   2 shift count m   3 rows above
//   (signed: the centre row minus the first kept row)   4-5 entry count n (low byte
//   first)   6-7 zero   then m signed shifts (pixel x of a shifted word holds source
//   pixel x + shift)   then n entries of 3 bytes: window row, shift index, kind (1, 2).
#include "ipmorph.h"

#include "i_utils.h"

#include <cstring>

namespace {

using convpipe::ip::AllocSet;

constexpr int32_t max_reach = 31;
constexpr int32_t header_bytes = 8;

bool accepted_reach(int32_t w, int32_t h, int32_t cx, int32_t cy) {
    return cx <= max_reach && cy <= max_reach && w - cx - 1 <= max_reach &&
           h - cy - 1 <= max_reach && cx >= -max_reach && cy >= -max_reach &&
           w - cx - 1 >= -max_reach && h - cy - 1 >= -max_reach;
}

enum class Kind : uint8_t { dilate = 1, erode = 2 };

IPErrorCode size_of(Kind k, int32_t w, int32_t h, int32_t cx, int32_t cy, int32_t* capacity) {
    if (!capacity) return IPW_NULL_POINTER;
    if (w < 1 || h < 1) return IPS_BAD_PARAMETER;
    if (!accepted_reach(w, h, cx, cy)) return IPS_RESERVED_5;
    *capacity = k == Kind::dilate ? 19 * w * h - 4 * w + 6 * h - 3 * cy + 41
                                  : 23 * w * h - 6 * w + 3 * h + 3 * cy + 44;
    return IPS_OK;
}

IPErrorCode generate(IPWState* st, Kind kind, int32_t w, int32_t h, int32_t cx, int32_t cy,
                     const uint8_t* bytes, int32_t* info, void** code, int32_t* length) {
    if (!bytes || !info || !code || !length) return IP_FAIL(st, IPW_NULL_POINTER);
    if (w < 1 || h < 1) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if (!accepted_reach(w, h, cx, cy)) return IPS_RESERVED_5;
    const int64_t cells = int64_t{w} * h;
    bool any = false;
    for (int64_t i = 0; i < cells; ++i)
        if (bytes[i] == 1 || (kind == Kind::erode && bytes[i] == 2)) any = true;
    if (!any) return IPS_RESERVED_5;
    *info = IP_MORPH_STRIP_BYTES;
    int32_t capacity = 0;
    if (const IPErrorCode rc = size_of(kind, w, h, cx, cy, &capacity)) return IP_FAIL(st, rc);

    // The oriented element: entry (r, c) is original (h-1-r, w-1-c) for dilation.
    auto value = [&](int32_t r, int32_t c) -> uint8_t {
        const uint8_t v = kind == Kind::dilate ? bytes[(h - 1 - r) * w + (w - 1 - c)] : bytes[r * w + c];
        return (v == 1 || (kind == Kind::erode && v == 2)) ? v : 0;
    };
    const int32_t ocx = kind == Kind::dilate ? w - 1 - cx : cx;
    const int32_t ocy = kind == Kind::dilate ? h - 1 - cy : cy;
    int32_t first = 0, last = h - 1;
    if (kind == Kind::dilate) {
        auto row_empty = [&](int32_t r) {
            for (int32_t c = 0; c < w; ++c)
                if (value(r, c)) return false;
            return true;
        };
        while (row_empty(first)) ++first;
        while (row_empty(last)) --last;
    }
    // The columns holding an entry, each one shift of the source word.
    int32_t shift_of_column[2 * max_reach + 1];
    int32_t m = 0;
    for (int32_t c = 0; c < w; ++c) {
        shift_of_column[c] = -1;
        for (int32_t r = first; r <= last; ++r)
            if (value(r, c)) {
                shift_of_column[c] = m++;
                break;
            }
    }
    int32_t n = 0;
    for (int32_t r = first; r <= last; ++r)
        for (int32_t c = 0; c < w; ++c)
            if (value(r, c)) ++n;
    const int64_t need = header_bytes + m + 3 * int64_t{n};

    bool owned = false;
    if (!*code) {
        *code = convpipe::ip::state_calloc(st, AllocSet::general, 1, static_cast<std::size_t>(capacity));
        if (!*code) return IP_FAIL(st, IPS_NO_MEMORY);
        owned = true;
    }
    if (need >= capacity) {
        if (owned) {
            convpipe::ip::state_free(st, AllocSet::general, *code);
            *code = nullptr;
        }
        return IP_FAIL(st, IPS_BUFFER_OVERFLOW);
    }
    auto* out = static_cast<uint8_t*>(*code);
    out[0] = static_cast<uint8_t>(kind);
    out[1] = static_cast<uint8_t>(last - first + 1);
    out[2] = static_cast<uint8_t>(m);
    out[3] = static_cast<uint8_t>(static_cast<int8_t>(ocy - first));
    out[4] = static_cast<uint8_t>(n & 0xFF);
    out[5] = static_cast<uint8_t>(n >> 8);
    out[6] = out[7] = 0;
    uint8_t* p = out + header_bytes;
    for (int32_t c = 0; c < w; ++c)
        if (shift_of_column[c] >= 0) *p++ = static_cast<uint8_t>(static_cast<int8_t>(c - ocx));
    for (int32_t r = first; r <= last; ++r)
        for (int32_t c = 0; c < w; ++c)
            if (const uint8_t v = value(r, c)) {
                *p++ = static_cast<uint8_t>(r - first);
                *p++ = static_cast<uint8_t>(shift_of_column[c]);
                *p++ = v;
            }
    *length = static_cast<int32_t>(need);
    return IPS_OK;
}

// The source word at `row` moved so that pixel x holds source pixel x + s (|s| <= 31),
// its missing pixels from the neighbour word.
inline uint32_t shifted(const uint32_t* row, int s) {
    const uint32_t cur = row[0];
    if (s > 0) return (cur << s) | (row[1] >> (32 - s));
    if (s < 0) return (cur >> -s) | (row[-1] << (32 + s));
    return cur;
}

struct Entry {
    uint16_t slot;  // window row x m + shift index
    uint8_t kind;
};

}  // namespace

extern "C" {

IPErrorCode ipMorphGenDilateSize(IPWState* st, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                 int32_t* capacity) {
    if (const IPErrorCode rc = size_of(Kind::dilate, w, h, cx, cy, capacity)) return IP_FAIL(st, rc);
    return IPS_OK;
}

IPErrorCode ipMorphGenErodeSize(IPWState* st, int32_t w, int32_t h, int32_t cx, int32_t cy,
                                int32_t* capacity) {
    if (const IPErrorCode rc = size_of(Kind::erode, w, h, cx, cy, capacity)) return IP_FAIL(st, rc);
    return IPS_OK;
}

IPErrorCode ipMorphGenDilate(IPWState* st, int32_t w, int32_t h, int32_t cx, int32_t cy,
                             const uint8_t* bytes, int32_t* info, void** code, int32_t* length) {
    return generate(st, Kind::dilate, w, h, cx, cy, bytes, info, code, length);
}

IPErrorCode ipMorphGenErode(IPWState* st, int32_t w, int32_t h, int32_t cx, int32_t cy,
                            const uint8_t* bytes, int32_t* info, void** code, int32_t* length) {
    return generate(st, Kind::erode, w, h, cx, cy, bytes, info, code, length);
}

IPErrorCode ipMorphGenDilateMmxSize(IPWState*, int32_t, int32_t, int32_t, int32_t, int32_t*) {
    return IPS_NOT_IMPLEMENTED;
}

IPErrorCode ipMorphGenErodeMmxSize(IPWState*, int32_t, int32_t, int32_t, int32_t, int32_t*) {
    return IPS_NOT_IMPLEMENTED;
}

IPErrorCode ipMorphGenDilateMmx(IPWState*, int32_t, int32_t, int32_t, int32_t, const uint8_t*,
                                int32_t*, void**, int32_t*) {
    return IPS_NOT_IMPLEMENTED;
}

IPErrorCode ipMorphGenErodeMmx(IPWState*, int32_t, int32_t, int32_t, int32_t, const uint8_t*,
                               int32_t*, void**, int32_t*) {
    return IPS_NOT_IMPLEMENTED;
}

void ipMorphRunKernel(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                      intptr_t dstStride, const uint32_t* dstEnd, uint32_t* work) {
    const auto* rec = static_cast<const uint8_t*>(record);
    const bool dilate = rec[0] == static_cast<uint8_t>(Kind::dilate);
    const int H = rec[1], m = rec[2];
    const int above = static_cast<int8_t>(rec[3]);
    const int n = rec[4] | rec[5] << 8;
    int shifts[2 * max_reach + 1];
    for (int i = 0; i < m; ++i) shifts[i] = static_cast<int8_t>(rec[header_bytes + i]);
    // At most 63 x 63 entries.
    Entry entries[(2 * max_reach + 1) * (2 * max_reach + 1)];
    const uint8_t* e = rec + header_bytes + m;
    for (int i = 0; i < n; ++i, e += 3)
        entries[i] = Entry{static_cast<uint16_t>(e[0] * m + e[1]), e[2]};

    const auto* s = reinterpret_cast<const unsigned char*>(src) - above * srcStride;
    auto load_row = [&](uint32_t* slots) {
        const auto* row = reinterpret_cast<const uint32_t*>(s);
        for (int i = 0; i < m; ++i) slots[i] = shifted(row, shifts[i]);
        s += srcStride;
    };
    for (int t = 0; t + 1 < H; ++t) load_row(work + t * m);  // the window before row 0
    uint32_t* window = work;
    auto* d = reinterpret_cast<unsigned char*>(dst);
    const auto* end = reinterpret_cast<const unsigned char*>(dstEnd);
    for (; d != end; d += dstStride, window += m) {
        load_row(window + (H - 1) * m);
        uint32_t r;
        if (dilate) {
            r = 0;
            for (int i = 0; i < n; ++i) r |= window[entries[i].slot];
        } else {
            r = 0xFFFFFFFFu;
            for (int i = 0; i < n; ++i)
                r &= entries[i].kind == 1 ? window[entries[i].slot] : ~window[entries[i].slot];
        }
        *reinterpret_cast<uint32_t*>(d) = r;
    }
}

}  // extern "C"
