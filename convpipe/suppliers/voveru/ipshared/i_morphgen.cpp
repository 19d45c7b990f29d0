// The morphology kernel generator and the strip kernel that runs what it generates.
//
// A kernel is a record, not machine code: the generator orients the element (dilation
// reflects it through its centre, so both operations read S(p + d) of the oriented
// element), drops a dilation element's empty top and bottom rows, and cuts every kept row
// into runs of neighbouring entries of one kind. The strip kernel keeps a window of the
// last H source rows: each source row is read once per strip, when it enters the window,
// and the combined words of the runs (the OR, or for the hits of an erosion the AND, of
// the row's word shifted by every offset of the run, made by doubling, so a run of n
// offsets costs about 2 log n steps) are stored in the work area, where the next H - 1
// output rows find them again. Record layout (bytes):
//   0 kind (1 dilation, 2 erosion)   1 kept rows H   2-3 run count r (low byte first)
//   4 rows above (signed: the centre row minus the first kept row)   5 zero
//   6-7 entry count n   then r runs of 3 bytes: first and last offset (signed; pixel x of
//   the combined word holds source pixels x + first .. x + last), 1 for OR or 2 for AND
//   then n entries of 4 bytes: window row, run index (2 bytes), kind (1 hit, 2 miss).
#include "ipmorph.h"

#include "i_morph.h"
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

// A kernel record's header read once: kind, window height, run count, rows above the
// centre, item count, then the runs (3 bytes each) and the items.
struct Record {
    bool dilate;
    int H, nr, above, n;
    const uint8_t* runs;
    const uint8_t* items;
};

Record read_record(const void* record) {
    const auto* rec = static_cast<const uint8_t*>(record);
    const int nr = rec[2] | rec[3] << 8;
    return {rec[0] == static_cast<uint8_t>(Kind::dilate), rec[1], nr, static_cast<int8_t>(rec[4]),
            rec[6] | rec[7] << 8, rec + header_bytes, rec + header_bytes + 3 * nr};
}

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
    // The runs of each kept row: neighbouring columns holding one kind. A run's combined
    // word is shared by every row (and kind) that has the same offsets and combination.
    struct Run {
        int8_t first, last;
        uint8_t combine;  // 1 OR, 2 AND
    };
    struct Item {
        uint8_t row;
        uint16_t run;
        uint8_t kind;
    };
    // At most one run and one item per cell of a 63 x 63 element.
    constexpr int max_cells = (2 * max_reach + 1) * (2 * max_reach + 1);
    Run runs[max_cells];
    Item items[max_cells];
    std::size_t run_count = 0, item_count = 0;
    for (int32_t r = first; r <= last; ++r)
        for (int32_t c = 0; c < w;) {
            const uint8_t v = value(r, c);
            if (!v) {
                ++c;
                continue;
            }
            int32_t end = c;
            while (end + 1 < w && value(r, end + 1) == v) ++end;
            // Erosion ANDs its hits; misses (NOT S) and dilation hits combine by OR.
            const Run run{static_cast<int8_t>(c - ocx), static_cast<int8_t>(end - ocx),
                          static_cast<uint8_t>(kind == Kind::erode && v == 1 ? 2 : 1)};
            std::size_t k = 0;
            while (k < run_count && !(runs[k].first == run.first && runs[k].last == run.last &&
                                      runs[k].combine == run.combine))
                ++k;
            if (k == run_count) runs[run_count++] = run;
            items[item_count++] = Item{static_cast<uint8_t>(r - first), static_cast<uint16_t>(k), v};
            c = end + 1;
        }
    const int64_t need = header_bytes + 3 * int64_t(run_count) + 4 * int64_t(item_count);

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
    const auto nr = static_cast<uint32_t>(run_count), ni = static_cast<uint32_t>(item_count);
    out[0] = static_cast<uint8_t>(kind);
    out[1] = static_cast<uint8_t>(last - first + 1);
    out[2] = static_cast<uint8_t>(nr & 0xFF);
    out[3] = static_cast<uint8_t>(nr >> 8);
    out[4] = static_cast<uint8_t>(static_cast<int8_t>(ocy - first));
    out[5] = 0;
    out[6] = static_cast<uint8_t>(ni & 0xFF);
    out[7] = static_cast<uint8_t>(ni >> 8);
    uint8_t* p = out + header_bytes;
    for (std::size_t k = 0; k < run_count; ++k) {
        *p++ = static_cast<uint8_t>(runs[k].first);
        *p++ = static_cast<uint8_t>(runs[k].last);
        *p++ = runs[k].combine;
    }
    for (std::size_t k = 0; k < item_count; ++k) {
        const Item& it = items[k];
        *p++ = it.row;
        *p++ = static_cast<uint8_t>(it.run & 0xFF);
        *p++ = static_cast<uint8_t>(it.run >> 8);
        *p++ = it.kind;
    }
    *length = static_cast<int32_t>(need);
    return IPS_OK;
}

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
    // Named copies, not structured bindings: the row lambdas below capture them.
    const Record rec = read_record(record);
    const bool dilate = rec.dilate;
    const int H = rec.H, nr = rec.nr, above = rec.above, n = rec.n;
    const uint8_t* const runs = rec.runs;
    const uint8_t* const items = rec.items;

    const auto* s = reinterpret_cast<const unsigned char*>(src) - above * srcStride;
    auto load_row = [&](uint32_t* slots) {
        const auto* row = reinterpret_cast<const uint32_t*>(s);
        const uint32_t l = row[-1], c = row[0], r = row[1];
        for (int i = 0; i < nr; ++i) {
            const int first = static_cast<int8_t>(runs[3 * i]), last = static_cast<int8_t>(runs[3 * i + 1]);
            slots[i] = runs[3 * i + 2] == 2 ? convpipe::ip::morph_run_word<true>(l, c, r, first, last)
                                            : convpipe::ip::morph_run_word<false>(l, c, r, first, last);
        }
        s += srcStride;
    };
    for (int t = 0; t + 1 < H; ++t) load_row(work + t * nr);  // the window before row 0
    uint32_t* window = work;
    auto* d = reinterpret_cast<unsigned char*>(dst);
    const auto* end = reinterpret_cast<const unsigned char*>(dstEnd);
    for (; d != end; d += dstStride, window += nr) {
        load_row(window + (H - 1) * nr);
        uint32_t res;
        const uint8_t* it = items;
        if (dilate) {
            res = 0;
            for (int i = 0; i < n; ++i, it += 4) res |= window[it[0] * nr + (it[1] | it[2] << 8)];
        } else {
            res = 0xFFFFFFFFu;
            for (int i = 0; i < n; ++i, it += 4) {
                const uint32_t v = window[it[0] * nr + (it[1] | it[2] << 8)];
                res &= it[3] == 1 ? v : ~v;
            }
        }
        *reinterpret_cast<uint32_t*>(d) = res;
    }
}

}  // extern "C"

namespace {

// One doubling step over a whole row held in b (count words, the last a spare one):
// pixel p becomes b(p) OR (AND) b(p + k), 0 < k < 32. The spare word feeds only pixels
// whose runs reach past the row's frame words, which no caller keeps.
template <bool And>
void double_row(uint32_t* b, int32_t count, int k) {
    for (int32_t i = 0; i + 1 < count; ++i) {
        const uint32_t moved = b[i] << k | b[i + 1] >> (32 - k);
        b[i] = And ? (b[i] & moved) : (b[i] | moved);
    }
}

// The combined words of one run for a whole row: out[x] pixel p holds the OR (AND) of
// source pixels 32 x + p + first .. + last, as morph_run_word gives for each word. row points at
// the row's first image word (its frame words beside it are read); b is scratch of
// words + 3 words, used when the run has more than one offset.
template <bool And>
void run_row(const uint32_t* row, int32_t words, int first, int last, uint32_t* b, uint32_t* out) {
    // Word i of the combined row is row word i - 1: pixel 32 x of the image is pixel
    // 32 (x + 1) there.
    const uint32_t* c = row - 1;
    const int n = last - first + 1;
    if (n > 1) {
        const int32_t count = words + 3;
        std::memcpy(b, c, sizeof(uint32_t) * static_cast<std::size_t>(words + 2));
        b[words + 2] = 0;
        // Doubling as in morph_spread: after it, pixel p holds pixels p .. p + n - 1.
        int k = 1;
        for (; 2 * k <= n; k *= 2) double_row<And>(b, count, k);
        if (k < n) double_row<And>(b, count, n - k);
        c = b;
    }
    if (first == 0) {
        std::memcpy(out, c + 1, sizeof(uint32_t) * static_cast<std::size_t>(words));
    } else if (first > 0) {
        for (int32_t x = 0; x < words; ++x) out[x] = c[x + 1] << first | c[x + 2] >> (32 - first);
    } else {
        for (int32_t x = 0; x < words; ++x) out[x] = c[x] << (32 + first) | c[x + 1] >> -first;
    }
}

}  // namespace

namespace convpipe::ip {

std::size_t morph_work_slots(const void* record, int32_t rows) {
    const Record r = read_record(record);
    return static_cast<std::size_t>(rows + r.H) * static_cast<std::size_t>(r.nr);
}

std::size_t morph_row_work_slots(const void* record, int32_t words, KernelUnit unit) {
    const Record r = read_record(record);
    const std::size_t rows = static_cast<std::size_t>(r.H) * static_cast<std::size_t>(r.nr) *
                                 static_cast<std::size_t>(words) + static_cast<std::size_t>(words) + 3;
    if (unit == KernelUnit::scalar) return rows;
    const std::size_t vector = morph_vector_work_slots(record, words);
    return vector > rows ? vector : rows;
}

void morph_run_rows(const void* record, const uint32_t* src, uint32_t* dst, intptr_t srcStride,
                    intptr_t dstStride, int32_t words, int32_t rows, uint32_t* work, KernelUnit unit) {
    if (unit != KernelUnit::scalar &&
        morph_vector_rows(record, src, dst, srcStride, dstStride, words, rows, work))
        return;
    // Named copies, not structured bindings: the row lambdas below capture them.
    const Record rec = read_record(record);
    const bool dilate = rec.dilate;
    const int H = rec.H, nr = rec.nr, above = rec.above, n = rec.n;
    const uint8_t* const runs = rec.runs;
    const uint8_t* const items = rec.items;
    const std::size_t row_slots = static_cast<std::size_t>(nr) * static_cast<std::size_t>(words);
    uint32_t* scratch = work + static_cast<std::size_t>(H) * row_slots;

    // Window row q (source row q - above) lives in ring slot q % H.
    const auto* s = reinterpret_cast<const unsigned char*>(src) - above * srcStride;
    auto load_row = [&](int32_t q) {
        const auto* row = reinterpret_cast<const uint32_t*>(s + q * srcStride);
        uint32_t* slots = work + static_cast<std::size_t>(q % H) * row_slots;
        for (int i = 0; i < nr; ++i) {
            const int first = static_cast<int8_t>(runs[3 * i]), last = static_cast<int8_t>(runs[3 * i + 1]);
            uint32_t* out = slots + static_cast<std::size_t>(i) * static_cast<std::size_t>(words);
            if (runs[3 * i + 2] == 2) run_row<true>(row, words, first, last, scratch, out);
            else run_row<false>(row, words, first, last, scratch, out);
        }
    };
    for (int32_t q = 0; q + 1 < H; ++q) load_row(q);
    for (int32_t y = 0; y < rows; ++y) {
        load_row(y + H - 1);
        auto* d = reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(dst) + y * dstStride);
        const uint8_t* it = items;
        for (int i = 0; i < n; ++i, it += 4) {
            const uint32_t* v = work + static_cast<std::size_t>((y + it[0]) % H) * row_slots +
                                static_cast<std::size_t>(it[1] | it[2] << 8) * static_cast<std::size_t>(words);
            const bool miss = !dilate && it[3] != 1;
            if (i == 0 && miss) {
                for (int32_t x = 0; x < words; ++x) d[x] = ~v[x];
            } else if (i == 0) {
                std::memcpy(d, v, sizeof(uint32_t) * static_cast<std::size_t>(words));
            } else if (dilate) {
                for (int32_t x = 0; x < words; ++x) d[x] |= v[x];
            } else if (miss) {
                for (int32_t x = 0; x < words; ++x) d[x] &= ~v[x];
            } else {
                for (int32_t x = 0; x < words; ++x) d[x] &= v[x];
            }
        }
    }
}

}  // namespace convpipe::ip
