// The band calls of grey and colour error diffusion with geometry and levels taken from the input:
// whatever the coordinates, band heights and destination sizes, a call either refuses or writes
// only inside its destination's image, so every frame stays clear.
// Bytes:
//   0      kind: grey 8 bits, grey 4 bits, colour cube, colour map 8 bits, map 4 bits
//   1, 2   source width - 1 (to 100), source height - 1 (to 50)
//   3, 4   x + 16, y + 16
//   5, 6   row width + 8, band height + 4
//   7, 8   destination width - 1 (to 100), destination height - 1 (to 50)
//   9-11   cube levels;  12 index offset;  13 colormap entries - 1 (to 32)
//   then for each of four calls: destination row + 8, source row + 8, a flag (bit 0: a row
//   call for grey); then the source's pixels and the colormap's entries. Missing bytes are 0.
// Seeds: seeds/floyd, written by make_floyd_seeds.py.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ipwstate.h"
#include "pixr.h"
#include "pixr_cfloyd.h"
#include "pixr_floyd.h"

#include "fuzz_reach.h"
#include "raster_state.h"

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    uint8_t next() { return at < size ? data[at++] : 0; }
};

bool frame_clear(const Pixr* p) {
    const PixrBody& b = p->u.body;
    for (int32_t y = -32; y < b.height + 32; ++y)
        for (int32_t x = -32; x < b.width + 32; ++x) {
            if (x >= 0 && y >= 0 && x < b.width && y < b.height) continue;
            const int64_t bit = (int64_t{x} + 32) * b.depth;
            const auto* row =
                reinterpret_cast<const uint32_t*>(b.framedOrigin + (int64_t{y} + 32) * b.stride);
            const uint32_t v = row[bit / 32] >> (32 - b.depth - bit % 32);
            if ((v & ((1u << b.depth) - 1u)) != 0) return false;
        }
    return true;
}

void fill(Pixr* p, Input& in) {
    for (int c = 0; c < p->channelCount; ++c) {
        const PixrBody& b = p->channelCount == 1 ? p->u.body : p->u.channels[c]->u.body;
        for (int32_t y = 0; y < b.height; ++y)
            for (int32_t x = 0; x < b.width; ++x) {
                const int64_t bit = (int64_t{x} + 32) * b.depth;
                auto* row =
                    reinterpret_cast<uint32_t*>(b.framedOrigin + (int64_t{y} + 32) * b.stride);
                const unsigned shift = static_cast<unsigned>(32 - b.depth - bit % 32);
                row[bit / 32] |= (in.next() & ((1u << b.depth) - 1u)) << shift;
            }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 14 || size > (1u << 16)) return 0;
    Input in{data, size};
    const int kind = in.next() % 5;
    const int32_t w = 1 + in.next() % 100, h = 1 + in.next() % 50;
    const int32_t x = int32_t{in.next()} - 16, y = int32_t{in.next()} - 16;
    const int32_t width = int32_t{in.next()} - 8, band = int32_t{in.next()} - 4;
    const int32_t dw = 1 + in.next() % 100, dh = 1 + in.next() % 50;
    const int32_t la = in.next(), lb = in.next(), lc = in.next(), offset = in.next();
    const int32_t count = 1 + in.next() % 32;
    struct Call {
        int32_t dest_row, src_row;
        bool row;
    } calls[4];
    for (Call& c : calls) {
        c.dest_row = int32_t{in.next()} - 8;
        c.src_row = int32_t{in.next()} - 8;
        c.row = (in.next() & 1) != 0;
    }

    IPWState* st = fuzzraster::new_state();
    if (st == nullptr) return 0;
    const bool grey = kind < 2;
    const int32_t depth = kind == 1 ? 4 : 8;
    const int32_t dest_depth = grey ? 1 : kind == 4 ? 4 : 8;
    Pixr *src = nullptr, *dest = nullptr;
    if (pixrCreate(st, w, h, depth, 300 << 16, 300 << 16, 32, grey ? 1 : 3, grey ? 5 : 1, nullptr,
                   &src) == 0 &&
        pixrCreate(st, dw, dh, dest_depth, 300 << 16, 300 << 16, 32, 1, 5, nullptr, &dest) == 0) {
        fill(src, in);
        std::vector<uint8_t> tables(768);
        for (int i = 0; i < 768; ++i)
            tables[static_cast<size_t>(i)] = static_cast<uint8_t>(i * 7 + la);
        if (grey) {
            FloydState* fs = nullptr;
            if (pixrFloydDitherBegin(st, src, x, y, width, tables.data(), &band, &fs) == 0) {
                fuzzreach::mark();
                for (const Call& c : calls)
                    (c.row ? pixrFloydDitherRow : pixrFloydDitherBand)(st, c.dest_row, src, x,
                                                                       c.src_row, fs, dest);
                pixrFloydDitherEnd(st, 0, 0, &fs, src);
            }
        } else {
            PixrColormap* cm = nullptr;
            uint8_t* inv = nullptr;
            CFloydBand* rec = nullptr;
            IPErrorCode rc = 0;
            if (kind == 2) {
                rc = pixrCFloydBeginCube(st, &tables[0], &tables[256], &tables[512], la, lb, lc,
                                         offset, width, &band, &rec);
            } else if (pixrCreateColormap(st, count, &cm) == 0) {
                for (int32_t i = 0; i < count; ++i)
                    cm->entries[i] =
                        uint32_t{in.next()} | uint32_t{in.next()} << 8 | uint32_t{in.next()} << 16;
                rc = pixrBuildInverseColormap(st, cm, la & 1, &inv);
                if (rc == 0)
                    rc = pixrCFloydBeginMap(st, &tables[0], &tables[256], &tables[512], cm, inv,
                                            offset % 32, width, &band, kind == 4 ? 4 : 8, &rec);
            }
            if (rc == 0 && rec) {
                fuzzreach::mark();
                for (const Call& c : calls)
                    (kind == 2 ? pixrCFloydBandCube : pixrCFloydBandMap)(st, c.dest_row, src, x,
                                                                         c.src_row, rec, dest);
            }
            pixrCFloydEndCube(st, &rec);
            if (inv) ipDefaultFree(inv, nullptr);
            pixrDestroyColormap(st, &cm);
        }
        if (!frame_clear(dest)) __builtin_trap();
    }
    pixrDestroy(st, &src);
    pixrDestroy(st, &dest);
    ipwDestroyState(&st);
    return 0;
}
