// Tile contexts and group kernels of the 90 and 270 degree rotations.
//
// The source is cut into tiles of word groups (the source rows whose pixels fill one
// destination word) by columns of source bytes, so that a tile's source rows and its
// destination rows stay in the cache. A group kernel turns one group's run of source bytes
// into whole destination words: for each pixel of a source byte one word holding that
// pixel's value in the group's rows, the group's start row in the most significant bits.
// At depth 1 the kernel moves whole source words through a 32 x 32 bit transposition; at
// depths 2 and 4 it spreads the bytes of four rows through a 256-entry table and merges
// them with shifts; at depth 8 it moves bytes.
#include "iporthrot.h"

#include "ipshared/i_utils.h"

#include <algorithm>

struct OrthRotContext {
    int32_t tileRows, tileCols;
    int32_t srcStride, depth;
    int32_t groupsPartial, groupsFull;
    int32_t bytesLast, bytesFull;
    int32_t rowsPerGroup;
    int32_t dstStride;
    int32_t clockwise;  // 1: 90 degrees, 0: 270
    intptr_t srcStepTileRow, srcStepTileRowPartial, srcStepTileCol, srcStepGroup;
    intptr_t dstStepTileCol, dstStepTileRow, dstStepTileRowPartial, dstStepGroup;
    uintptr_t srcTileRow, srcTile;
    uintptr_t dstTile, dstTileRow;
    uint32_t* spread;
};

namespace {

using convpipe::ip::AllocSet;

struct DepthGeometry {
    int32_t rows_per_group, groups_per_tile_row, bytes_per_tile_col, tile_width_bytes;
};

bool geometry_of(int32_t depth, DepthGeometry& g) {
    switch (depth) {
        case 1: g = {32, 4, 32, 16}; return true;
        case 2: g = {16, 8, 32, 32}; return true;
        case 4: g = {8, 8, 64, 32}; return true;
        case 8: g = {4, 16, 64, 64}; return true;
        default: return false;
    }
}

inline uint8_t byte_at(uintptr_t logical) {
    return *reinterpret_cast<const uint8_t*>(logical ^ 3u);
}
inline uint32_t& word_at(uintptr_t address) { return *reinterpret_cast<uint32_t*>(address); }

// 32 x 32 bit transposition, most significant bit first: afterwards bit (31 - i) of a[k]
// is what bit (31 - k) of a[i] was.
void transpose32(uint32_t a[32]) {
    uint32_t m = 0x0000FFFFu;
    for (unsigned j = 16; j != 0; j >>= 1, m ^= (m << j)) {
        for (unsigned k = 0; k < 32; k = (k + j + 1) & ~j) {
            const uint32_t t = (a[k] ^ (a[k + j] >> j)) & m;
            a[k] ^= t;
            a[k + j] ^= (t << j);
        }
    }
}

// One word group: rows r0, r0 + row_step, ... (row_step in bytes, signed), `bytes` source
// bytes from logical address src; the words of pixel p of byte c go to the destination row
// dst + dst_step * (c * 8 / d + p).
void group_kernel(const OrthRotContext& c, uintptr_t src, uintptr_t dst, int32_t bytes) {
    const intptr_t row_step = c.clockwise ? -intptr_t{c.srcStride} : intptr_t{c.srcStride};
    const intptr_t dst_step = c.clockwise ? intptr_t{c.dstStride} : -intptr_t{c.dstStride};
    const uint32_t* t = c.spread;
    switch (c.depth) {
        case 1: {
            uint32_t a[32];
            for (int32_t b = 0; b < bytes; b += 4) {
                uintptr_t s = src + static_cast<uintptr_t>(b);
                for (int i = 0; i < 32; ++i, s += static_cast<uintptr_t>(row_step))
                    a[i] = word_at(s);
                transpose32(a);
                const int rows = (bytes - b) >= 4 ? 32 : (bytes - b) * 8;
                uintptr_t d = dst + static_cast<uintptr_t>(dst_step * b * 8);
                for (int k = 0; k < rows; ++k, d += static_cast<uintptr_t>(dst_step))
                    word_at(d) = a[k];
            }
            break;
        }
        case 2:
            for (int32_t b = 0; b < bytes; ++b) {
                uint32_t e[4];
                uintptr_t s = src + static_cast<uintptr_t>(b);
                for (int q = 0; q < 4; ++q) {
                    uint32_t v = 0;
                    for (int r = 0; r < 4; ++r, s += static_cast<uintptr_t>(row_step))
                        v = (v << 2) | t[byte_at(s)];
                    e[q] = v;  // byte k: field k of the four rows, the first row highest
                }
                uintptr_t d = dst + static_cast<uintptr_t>(dst_step * b * 4);
                for (int p = 0; p < 4; ++p, d += static_cast<uintptr_t>(dst_step)) {
                    const unsigned sh = static_cast<unsigned>(8 * (3 - p));
                    word_at(d) = ((e[0] >> sh) & 0xFFu) << 24 | ((e[1] >> sh) & 0xFFu) << 16 |
                                 ((e[2] >> sh) & 0xFFu) << 8 | ((e[3] >> sh) & 0xFFu);
                }
            }
            break;
        case 4:
            for (int32_t b = 0; b < bytes; ++b) {
                uintptr_t s = src + static_cast<uintptr_t>(b);
                uint32_t e = 0, f = 0;
                for (int r = 0; r < 4; ++r, s += static_cast<uintptr_t>(row_step))
                    e = (e << 4) | t[byte_at(s)];
                for (int r = 0; r < 4; ++r, s += static_cast<uintptr_t>(row_step))
                    f = (f << 4) | t[byte_at(s)];
                const uintptr_t d = dst + static_cast<uintptr_t>(dst_step * b * 2);
                word_at(d) = (e & 0xFFFF0000u) | (f >> 16);
                word_at(d + static_cast<uintptr_t>(dst_step)) = (e << 16) | (f & 0xFFFFu);
            }
            break;
        default:  // 8
            for (int32_t b = 0; b < bytes; ++b) {
                uintptr_t s = src + static_cast<uintptr_t>(b);
                uint32_t v = 0;
                for (int r = 0; r < 4; ++r, s += static_cast<uintptr_t>(row_step))
                    v = (v << 8) | byte_at(s);
                word_at(dst + static_cast<uintptr_t>(dst_step * b)) = v;
            }
            break;
    }
}

IPErrorCode create(IPWState* st, bool clockwise, const void* src_first, int32_t w, int32_t h,
                   int32_t depth, int32_t src_stride, void* dst_first, int32_t row_limit,
                   int32_t dst_stride, int32_t* tile_rows, int32_t* tile_cols,
                   int32_t* rows_rotated, OrthRotContext** out, OrthRotTileFn* worker) {
    if (!st) return IP_FAIL(st, IPS_NO_MEMORY);
    DepthGeometry g{};
    if (!geometry_of(depth, g)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!tile_rows || !tile_cols || !rows_rotated || !out || !worker || !src_first ||
        !dst_first || w < 0 || h < 0 || row_limit < 0 || src_stride % 4 != 0 ||
        dst_stride % 4 != 0 || reinterpret_cast<uintptr_t>(src_first) % 4 != 0 ||
        reinterpret_cast<uintptr_t>(dst_first) % 4 != 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const int32_t rpg = g.rows_per_group;
    int64_t n = h;
    if (clockwise) {
        n = std::min(h, row_limit);
    } else if (row_limit < h) {
        // The band ends at row H - 1 and starts on a group boundary counted from row 0, so
        // the rows above it stay whole groups: the most rows within the limit that do so.
        // Below the smallest such band (one partial group) that band is taken.
        const int64_t first = (h - 1) % rpg + 1;
        n = row_limit < first ? first : first + (row_limit - first) / rpg * rpg;
    }
    const int64_t groups = (n + rpg - 1) / rpg;
    const int64_t row_bytes = (int64_t{w} * depth + 7) / 8;

    auto ctx = convpipe::ip::state_alloc_zeroed<OrthRotContext>(st, AllocSet::general);
    if (!ctx) return IP_FAIL(st, IPS_NO_MEMORY);
    convpipe::ip::state_ptr<uint32_t> spread;
    if (depth != 8) {
        spread = convpipe::ip::state_alloc_zeroed<uint32_t>(st, AllocSet::general, 256);
        if (!spread) return IP_FAIL(st, IPS_NO_MEMORY);
        if (const IPErrorCode rc = ipOrthRotLoadSpreadTable(st, depth, spread.get())) return rc;
    }
    OrthRotContext& c = *ctx;
    c.clockwise = clockwise ? 1 : 0;
    c.depth = depth;
    c.srcStride = src_stride;
    c.dstStride = dst_stride;
    c.rowsPerGroup = rpg;
    c.groupsFull = g.groups_per_tile_row;
    c.bytesFull = g.bytes_per_tile_col;
    const bool empty = groups == 0 || row_bytes == 0;
    c.tileRows = empty ? 0 : static_cast<int32_t>((groups + c.groupsFull - 1) / c.groupsFull);
    c.tileCols = empty ? 0 : static_cast<int32_t>((row_bytes + c.bytesFull - 1) / c.bytesFull);
    c.groupsPartial = empty ? 0 : static_cast<int32_t>((groups - 1) % c.groupsFull + 1);
    c.bytesLast = empty ? 0 : static_cast<int32_t>((row_bytes - 1) % c.bytesFull + 1);
    const intptr_t ss = src_stride, ds = dst_stride;
    const intptr_t dst_rows_per_col = intptr_t{c.bytesFull} * 8 / depth;
    c.srcStepGroup = -intptr_t{rpg} * ss;
    c.srcStepTileRow = -intptr_t{rpg} * c.groupsFull * ss;
    c.srcStepTileRowPartial = -intptr_t{rpg} * c.groupsPartial * ss;
    c.srcStepTileCol = c.bytesFull;
    c.dstStepTileCol = (clockwise ? 1 : -1) * dst_rows_per_col * ds;
    c.dstStepTileRow = (clockwise ? 4 : -4) * intptr_t{c.groupsFull};
    c.dstStepTileRowPartial = (clockwise ? 4 : -4) * intptr_t{c.groupsPartial};
    c.dstStepGroup = clockwise ? 4 : -4;
    const uintptr_t s0 = reinterpret_cast<uintptr_t>(src_first);
    const uintptr_t d0 = reinterpret_cast<uintptr_t>(dst_first);
    if (clockwise) {
        c.srcTileRow = s0 + static_cast<uintptr_t>((int64_t{h} - 1) * ss);
        c.dstTileRow = d0;
    } else {
        const int64_t last_group_top = (int64_t{h} + rpg - 1) / rpg * rpg - rpg;
        c.srcTileRow = s0 + static_cast<uintptr_t>(last_group_top * ss);
        c.dstTileRow = d0 + static_cast<uintptr_t>((int64_t{w} - 1) * ds + 4 * (groups - 1));
    }
    c.spread = spread.release();
    *tile_rows = c.tileRows;
    *tile_cols = c.tileCols;
    *rows_rotated = static_cast<int32_t>(n);
    *worker = clockwise ? ipOrthRot90Tile : ipOrthRot270Tile;
    *out = ctx.release();
    return IPS_OK;
}

IPErrorCode tile_hook(int32_t i, int32_t j, OrthRotContext* c) {
    if (j == 0) {
        c->srcTile = c->srcTileRow;
        c->dstTile = c->dstTileRow;
        // 90 degrees: the partial tile row is the last (top) one; 270: the first (bottom).
        const bool partial = c->clockwise ? false : i == 0;
        c->srcTileRow += static_cast<uintptr_t>(partial ? c->srcStepTileRowPartial
                                                        : c->srcStepTileRow);
        c->dstTileRow += static_cast<uintptr_t>(partial ? c->dstStepTileRowPartial
                                                        : c->dstStepTileRow);
    } else {
        c->srcTile += static_cast<uintptr_t>(c->srcStepTileCol);
        c->dstTile += static_cast<uintptr_t>(c->dstStepTileCol);
    }
    return IPS_OK;
}

IPErrorCode tile_worker(int32_t i, int32_t j, OrthRotContext* c) {
    const bool partial_row = c->clockwise ? i == c->tileRows - 1 : i == 0;
    const int32_t groups = partial_row ? c->groupsPartial : c->groupsFull;
    const int32_t bytes = j == c->tileCols - 1 ? c->bytesLast : c->bytesFull;
    uintptr_t s = c->srcTile, d = c->dstTile;
    for (int32_t k = 0; k < groups; ++k) {
        // A 270 group starts at its top row, so the kernel's rows run downward from s.
        group_kernel(*c, s, d, bytes);
        s += static_cast<uintptr_t>(c->srcStepGroup);
        d += static_cast<uintptr_t>(c->dstStepGroup);
    }
    return IPS_OK;
}

IPErrorCode free_context(IPWState* st, OrthRotContext** context) {
    if (!context || !*context) return IPS_OK;
    convpipe::ip::state_free(st, AllocSet::general, (*context)->spread);
    convpipe::ip::state_free(st, AllocSet::general, *context);
    *context = nullptr;
    return IPS_OK;
}

}  // namespace

extern "C" {

IPErrorCode ipOrthRotGetTileSize(IPWState* st, int32_t depth, int32_t* width) {
    DepthGeometry g{};
    if (!geometry_of(depth, g)) return IP_FAIL(st, IPS_BAD_DEPTH);
    if (!width) return IP_FAIL(st, IPS_BAD_PARAMETER);
    *width = g.tile_width_bytes;
    return IPS_OK;
}

IPErrorCode ipOrthRotLoadSpreadTable(IPWState* st, int32_t depth, uint32_t* table) {
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    if (depth == 4) return ipOrthRotNibbleSpreadTable(st, table);
    if (depth != 1 && depth != 2) return IP_FAIL(st, IPS_BAD_DEPTH);
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t e = 0;
        if (depth == 1)
            for (unsigned k = 0; k < 8; ++k) e |= ((v >> k) & 1u) << (4 * k);
        else
            for (unsigned k = 0; k < 4; ++k) e |= ((v >> (2 * k)) & 3u) << (8 * k);
        table[v] = e;
    }
    return IPS_OK;
}

IPErrorCode ipOrthRotNibbleSpreadTable(IPWState* st, uint32_t* table) {
    if (!table) return IP_FAIL(st, IPW_NULL_POINTER);
    for (uint32_t v = 0; v < 256; ++v) table[v] = (v >> 4) << 16 | (v & 15u);
    return IPS_OK;
}

IPErrorCode ipOrthRot90Create(IPWState* st, const void* src_first, int32_t w, int32_t h,
                              int32_t depth, int32_t src_stride, void* dst_first,
                              int32_t row_limit, int32_t dst_stride, int32_t* tile_rows,
                              int32_t* tile_cols, int32_t* rows_rotated,
                              OrthRotContext** context, OrthRotTileFn* worker) {
    return create(st, true, src_first, w, h, depth, src_stride, dst_first, row_limit,
                  dst_stride, tile_rows, tile_cols, rows_rotated, context, worker);
}

IPErrorCode ipOrthRot270Create(IPWState* st, const void* src_first, int32_t w, int32_t h,
                               int32_t depth, int32_t src_stride, void* dst_first,
                               int32_t row_limit, int32_t dst_stride, int32_t* tile_rows,
                               int32_t* tile_cols, int32_t* rows_rotated,
                               OrthRotContext** context, OrthRotTileFn* worker) {
    return create(st, false, src_first, w, h, depth, src_stride, dst_first, row_limit,
                  dst_stride, tile_rows, tile_cols, rows_rotated, context, worker);
}

IPErrorCode ipOrthRot90TileHook(IPWState*, int32_t i, int32_t j, OrthRotContext* context) {
    return tile_hook(i, j, context);
}
IPErrorCode ipOrthRot270TileHook(IPWState*, int32_t i, int32_t j, OrthRotContext* context) {
    return tile_hook(i, j, context);
}
IPErrorCode ipOrthRot90Tile(IPWState*, int32_t i, int32_t j, OrthRotContext* context) {
    return tile_worker(i, j, context);
}
IPErrorCode ipOrthRot270Tile(IPWState*, int32_t i, int32_t j, OrthRotContext* context) {
    return tile_worker(i, j, context);
}
IPErrorCode ipOrthRotNoHook(IPWState*, int32_t, int32_t, OrthRotContext*) { return IPS_OK; }
IPErrorCode ipOrthRot270NoHook(IPWState*, int32_t, int32_t, OrthRotContext*) { return IPS_OK; }

IPErrorCode ipOrthRot90Free(IPWState* st, OrthRotContext** context) {
    return free_context(st, context);
}
IPErrorCode ipOrthRot270Free(IPWState* st, OrthRotContext** context) {
    return free_context(st, context);
}

}  // extern "C"
