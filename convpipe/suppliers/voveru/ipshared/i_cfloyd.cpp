// Colour error-diffusion kernels: contexts over a colour cube or a colormap (query, create, free,
// result), their band kernels and one-shot drivers, the nearest-entry search and the two
// inverse-map builders.
//
// All tables of a context come from its own heap, so a failed create, or the end of a diffusion,
// frees them in one call. The sums a kernel keeps are bounded by the shares: each error lies in
// -127..128 (cube, for two levels or more) or -255..255 (map), and the shares of one error add up
// to it, so a sum stays within the tables' ranges; the kernels still clamp every index, so no
// parameter can take a lookup outside its table.
#include "ipcfloyd.h"

#include "i_rowbytes.h"
#include "i_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

using namespace convpipe::ip;

// Reduces rows of three 8-bit channels to cube or colormap indexes, spreading each pixel's
// rounding error over its right and lower neighbours. A create call checks the parameters and
// fills lookup tables, and band calls then pass through one check into the kernel for the
// context's mode. The sums for the next row stay in the context between calls, so the bands of an
// image must run in order, top to bottom, on one context. The one-shot drivers wrap create, a
// single band and the release.
constexpr std::intptr_t mode_cube = 1, mode_map = 2;
// These bounds both size the share tables and bias their indexes: the shares of error e begin at 4
// * (e - min). Creation and kernel must use the same pair.
constexpr int cube_error_min = -127, cube_error_max = 128;
constexpr int map_error_min = -256, map_error_max = 255;
constexpr int sum_min = -128, sum_max = 383;  // the cube's error-index range

// trunc(w e + 0.5), cut toward zero for negative values too.
int rounded_share(double weight, int e) { return static_cast<int>(std::trunc(weight * e + 0.5)); }

// Splits every error into four shares: below left (3/16), below (5/16), right (the rest, about
// 7/16) and below right (1/16). Error 10 gives 2, 3, 4, 1; error -10 gives -1, -2, -7, 0.
void fill_shares(std::int16_t* shares, int low, int high) {
    for (int e = low; e <= high; ++e) {
        const int s3 = rounded_share(0.1875, e), s5 = rounded_share(0.3125, e),
                  s1 = rounded_share(0.0625, e);
        std::int16_t* s = shares + 4 * (e - low);
        s[0] = static_cast<std::int16_t>(s3);
        s[1] = static_cast<std::int16_t>(s5);
        // Taking the right share as the remainder makes the four add up to exactly e, so rounding
        // neither loses nor adds brightness.
        s[2] = static_cast<std::int16_t>(e - s3 - s5 - s1);
        s[3] = static_cast<std::int16_t>(s1);
    }
}

// The create functions never set the row sums themselves; they count on this zeroed allocation for
// a first row without inherited error. The caller must test for null.
template <class T>
T* heap_array(IPHeap* heap, std::size_t count) {
    return static_cast<T*>(ipHeapCalloc(count, sizeof(T), heap));
}

// Views an entry as bytes in memory order: red, green, blue at 0, 1, 2. The fourth byte takes no
// part in matching or error.
const unsigned char* entry_bytes(const std::uint32_t* entries, std::intptr_t i) {
    return reinterpret_cast<const unsigned char*>(entries + i);
}

// The context keeps its own copies, so the caller's tables need not outlive the create call. On
// failure, the tables already made are left for create_failed to release.
bool copy_tables(IPHeap* heap, CFloydContext* ctx, const std::uint8_t* const tables[3]) {
    for (int c = 0; c < 3; ++c) {
        ctx->channelTables[c] = heap_array<std::uint8_t>(heap, 256);
        if (!ctx->channelTables[c]) return false;
        std::memcpy(ctx->channelTables[c], tables[c], 256);
    }
    return true;
}

// One channel's level, reconstruction and error-index tables; `factor` premultiplies the level (b c
// for red, c for green, 1 for blue).
bool cube_channel(IPHeap* heap, CFloydContext* ctx, int c, int levels, int factor) {
    ctx->levels[c] = heap_array<std::uint8_t>(heap, 256);
    ctx->recon[c] = heap_array<std::uint8_t>(heap, 256);
    ctx->errorIndex[c] = heap_array<std::int16_t>(heap, sum_max - sum_min + 1);
    // One slot more at each end than the row has pixels; the below-left share of pixel 0 lands in
    // the left one.
    ctx->cubeRows[c] = heap_array<std::int16_t>(heap, static_cast<std::size_t>(ctx->width) + 2);
    if (!ctx->levels[c] || !ctx->recon[c] || !ctx->errorIndex[c] || !ctx->cubeRows[c]) return false;
    ctx->levelCount[c] = levels;
    // One level: every value is level 0 rebuilt as 0 (255 / 0 has no level).
    const double step = levels > 1 ? 255.0 / (levels - 1) : 0.0;
    // With 6 levels the step is 51: value 100 gives level 2, rebuilt as 102. For red in a 6x6x6
    // cube the factor is 36, so the stored level is 72.
    for (int v = 0; v < 256; ++v) {
        const int level = levels > 1 ? static_cast<int>(std::trunc(v / step + 0.5)) : 0;
        ctx->levels[c][v] = static_cast<std::uint8_t>(level * factor);
        ctx->recon[c][v] =
            static_cast<std::uint8_t>(levels > 1 ? std::trunc(level * step + 0.5) : 0.0);
    }
    // The level comes from the clamped sum but the error from the unclamped one, so overshoot is
    // passed on: with two or more levels, a sum of 300 is rebuilt as 255 and leaves an error of
    // 45.
    for (int u = sum_min; u <= sum_max; ++u)
        ctx->errorIndex[c][u - sum_min] =
            static_cast<std::int16_t>(u - ctx->recon[c][std::clamp(u, 0, 255)]);
    return true;
}

// Empties the whole heap, including anything the caller had put there, so a heap should serve one
// context alone. The context must not be used after a failed create.
IPErrorCode create_failed(IPWState* st, IPHeap* heap, IPErrorCode code) {
    (void)ipHeapFreeAll(st, heap);
    return IP_FAIL(st, code);
}

// The exchange works on the address, not on k, so it follows memory words even when the row starts
// off a word boundary: an address ending in 4 becomes 7. dither_cube reads its own output back
// through row_byte, so both must map bytes alike.
void put_row_byte(void* row, std::intptr_t k, std::uint8_t v) {
    const auto a = reinterpret_cast<std::uintptr_t>(row) + static_cast<std::uintptr_t>(k);
    *reinterpret_cast<std::uint8_t*>(a ^ 3u) = v;
}

struct Band {
    const unsigned char* src[3];
    std::int32_t src_stride;
    unsigned char* dst;
    std::int32_t dst_stride;
    // x and y move the source position only; dst already points at the first row to write.
    std::int32_t x, y, width, rows;
};

Band band_of(const void* red, const void* green, const void* blue, std::int32_t src_stride,
             void* dest_row, std::int32_t dst_stride, std::int32_t x, std::int32_t y,
             std::int32_t width, std::int32_t rows) {
    return Band{{static_cast<const unsigned char*>(red), static_cast<const unsigned char*>(green),
                 static_cast<const unsigned char*>(blue)},
                src_stride, static_cast<unsigned char*>(dest_row), dst_stride, x, y, width, rows};
}

// A band may be narrower than the context but not wider, because the row sums were sized at
// creation. The mode test keeps a kernel away from a context that lacks its tables. Zero rows are
// valid and write nothing.
IPErrorCode check_band(IPWState* st, const CFloydContext* ctx, std::intptr_t mode, const Band& b) {
    for (const unsigned char* s : b.src)
        if (!s) return IP_FAIL(st, IPW_NULL_POINTER);
    if (!b.dst) return IP_FAIL(st, IPW_NULL_POINTER);
    if (ctx->mode != mode || b.width < 1 || b.width > ctx->width || b.rows < 0 || b.x < 0 ||
        b.y < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    return IPS_OK;
}

// Handles the channels one after another across each row and builds the index in the output bytes
// themselves: red stores offset plus its level, then green and blue add theirs. In a 6x6x6 cube
// with offset 10, levels 2, 3, 4 give 10 + 72 + 18 + 4 = 104.
void dither_cube(CFloydContext& ctx, const Band& b) {
    const std::int16_t* shares = ctx.shares;
    for (std::int32_t r = 0; r < b.rows; ++r) {
        unsigned char* out = b.dst + std::intptr_t{r} * b.dst_stride;
        for (int c = 0; c < 3; ++c) {
            const unsigned char* in = b.src[c] + (std::intptr_t{b.y} + r) * b.src_stride;
            const std::uint8_t* table = ctx.channelTables[c];
            const std::uint8_t* levels = ctx.levels[c];
            const std::int16_t* error_index = ctx.errorIndex[c];
            std::int16_t* below = ctx.cubeRows[c] + 1;  // below[-1] is the left guard
            // The guard collects the share that falls off the left edge; clearing it each row
            // stops it from growing without limit.
            below[-1] = 0;
            // carry is the share for the next pixel on the right. pending is the below-right
            // share, held back one step because the next slot of below still contains the sum that
            // pixel has to read.
            int carry = 0, pending = 0;
            for (std::int32_t i = 0; i < b.width; ++i) {
                const int u = table[row_byte(in, std::intptr_t{b.x} + i)] + carry + below[i];
                const std::uint8_t level = levels[std::clamp(u, 0, 255)];
                // Output starts 32 pixels into the destination row; dither_map keeps the same
                // margin, which is 16 bytes at depth 4.
                const std::intptr_t k = 32 + i;
                const unsigned prior =
                    c == 0 ? static_cast<unsigned>(ctx.offset) : row_byte(out, k);
                put_row_byte(out, k, static_cast<std::uint8_t>(prior + level));
                // The inner clamp keeps the lookup inside the error table, the outer one keeps the
                // error inside the share table. The outer one matters at a sum of -128, and for a
                // one-level channel, where value 200 leaves error 200 and is cut to 128.
                const int e =
                    std::clamp<int>(error_index[std::clamp(u, sum_min, sum_max) - sum_min],
                                    cube_error_min, cube_error_max);
                const std::int16_t* s = shares + 4 * (e - cube_error_min);
                // Slot i - 1 already belongs to the next row, so this share is added to it.
                below[i - 1] = static_cast<std::int16_t>(below[i - 1] + s[0]);
                // Slot i has just been consumed, so it is overwritten, not added to, and starts
                // the next row's sum.
                below[i] = static_cast<std::int16_t>(s[1] + pending);
                carry = s[2];
                pending = s[3];
            }
        }
    }
}

// Works pixel by pixel with all three channels together, since the chosen entry depends on all of
// them. The error shares move as in dither_cube, in triples.
void dither_map(CFloydContext& ctx, const Band& b) {
    const std::int16_t* shares = ctx.shares;
    const std::uint8_t* clamp = ctx.clamp + 512;  // indexed by sums -512..511
    const bool nibbles = ctx.depth == 4;
    for (std::int32_t r = 0; r < b.rows; ++r) {
        unsigned char* out = b.dst + std::intptr_t{r} * b.dst_stride;
        const unsigned char* in[3];
        for (int c = 0; c < 3; ++c) in[c] = b.src[c] + (std::intptr_t{b.y} + r) * b.src_stride;
        std::int16_t* below = ctx.mapRow + 3;  // three sums a pixel, one guard pixel each end
        below[-3] = below[-2] = below[-1] = 0;
        int carry[3] = {0, 0, 0}, pending[3] = {0, 0, 0};
        unsigned high = 0;
        for (std::int32_t i = 0; i < b.width; ++i) {
            int v[3];
            for (int c = 0; c < 3; ++c) {
                const int sum = carry[c] +
                                ctx.channelTables[c][row_byte(in[c], std::intptr_t{b.x} + i)] +
                                below[3 * i + c];
                // The sum is cut to 0..255 before the error is taken, so overshoot is dropped
                // here, unlike in the cube kernel.
                v[c] = clamp[std::clamp(sum, -512, 511)];
            }
            // The top four bits of each channel select one of 4096 cells: 200, 100, 50 give 12, 6,
            // 3 and cell 3171.
            const std::uint8_t index =
                ctx.inverseMap[(v[0] >> 4) * 256 + (v[1] >> 4) * 16 + (v[2] >> 4)];
            // Creation ensured that offset + count fits the depth, so the value needs no masking
            // in a byte or a high nibble.
            const unsigned value = static_cast<unsigned>(ctx.offset) + index;
            if (!nibbles) {
                put_row_byte(out, 32 + i, static_cast<std::uint8_t>(value));
            } else if ((i & 1) == 0) {
                // The even pixel is written at once with an empty low nibble and the odd one
                // rewrites the byte: 0xB gives 0xB0, then 0x3 makes it 0xB3.
                high = value << 4;
                // An odd last pixel is stored alone in its byte's high nibble.
                put_row_byte(out, 16 + i / 2, static_cast<std::uint8_t>(high));
            } else {
                put_row_byte(out, 16 + i / 2, static_cast<std::uint8_t>(high | (value & 15u)));
            }
            // Uses the index without the offset, because the context's entries are numbered from
            // 0.
            const unsigned char* entry = entry_bytes(ctx.entries, index);
            for (int c = 0; c < 3; ++c) {
                const int e = v[c] - entry[c];  // -255..255
                const std::int16_t* s = shares + 4 * (e - map_error_min);
                // For pixel 0 this is the left guard triple, cleared at the start of each row.
                std::int16_t& left = below[3 * (i - 1) + c];
                left = static_cast<std::int16_t>(left + s[0]);
                below[3 * i + c] = static_cast<std::int16_t>(s[1] + pending[c]);
                carry[c] = s[2];
                pending[c] = s[3];
            }
        }
    }
}

// Shared entry of both band functions; the null test comes first because check_band reads the
// context.
IPErrorCode band(IPWState* st, CFloydContext* ctx, std::intptr_t mode, const Band& b) {
    if (!ctx) return IP_FAIL(st, IPW_NULL_POINTER);
    if (const IPErrorCode rc = check_band(st, ctx, mode, b)) return rc;
    if (mode == mode_cube)
        dither_cube(*ctx, b);
    else
        dither_map(*ctx, b);
    return IPS_OK;
}

// Fills a 16x16x16 table, red slowest, with the nearest entry for each cell. sample turns a cell
// number into the channel value that stands for it. The limit of 256 entries lets every index fit
// in a byte.
IPErrorCode fill_inverse(IPWState* st, const std::uint32_t* entries, std::int32_t count,
                         std::uint8_t* table, int sample) {
    if (!entries || !table) return IP_FAIL(st, IPW_NULL_POINTER);
    if (count < 1 || count > 256) return IP_FAIL(st, IPS_BAD_PARAMETER);
    for (int r = 0; r < 16; ++r)
        for (int g = 0; g < 16; ++g)
            for (int b = 0; b < 16; ++b)
                table[r * 256 + g * 16 + b] = static_cast<std::uint8_t>(
                    ipCFloydNearestColor(st, sample * r, sample * g, sample * b, entries, count));
    return IPS_OK;
}

// A heap header and a context for one call, freed with it.
struct OwnContext {
    IPWState* st;
    IPHeap heap{};
    CFloydContext ctx{};
    explicit OwnContext(IPWState* s) : st(s) { (void)ipHeapInit(st, &heap); }
    // Releases the tables on every way out, including a failed create or a rejected band.
    ~OwnContext() { (void)ipHeapFreeAll(st, &heap); }
    // A copy would share the tables and release them a second time.
    OwnContext(const OwnContext&) = delete;
    OwnContext& operator=(const OwnContext&) = delete;
};

}  // namespace

extern "C" {

IPErrorCode ipCFloydQuery(IPWState* state, size_t* size) {
    if (!size) return IP_FAIL(state, IPW_NULL_POINTER);
    *size = sizeof(CFloydContext);
    return IPS_OK;
}

// Parameters are checked before the context is touched, so a rejected call leaves it unchanged;
// running out of memory comes later and empties the heap.
IPErrorCode ipCFloydCreateCube(IPWState* state, const uint8_t* red, const uint8_t* green,
                               const uint8_t* blue, int32_t a, int32_t b, int32_t c, int32_t offset,
                               int32_t width, IPHeap* heap, CFloydContext* context) {
    if (!red || !green || !blue || !heap || !context) return IP_FAIL(state, IPW_NULL_POINTER);
    // Only the low byte of each level count is used, so 256 becomes 0 and is refused below.
    const int la = a & 0xFF, lb = b & 0xFF, lc = c & 0xFF;
    const int cells = la * lb * lc;
    // Every index must fit in a byte: a 6x6x6 cube has 216 cells and allows offsets up to 40.
    if (cells < 1 || offset < 0 || cells + offset > 256 || width < 1)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    *context = CFloydContext{};
    context->heap = heap;
    context->mode = mode_cube;
    context->width = width;
    context->offset = offset;
    context->depth = 8;
    const std::uint8_t* tables[3] = {red, green, blue};
    context->shares = heap_array<std::int16_t>(heap, 4 * (cube_error_max - cube_error_min + 1));
    if (!context->shares || !copy_tables(heap, context, tables) ||
        !cube_channel(heap, context, 0, la, lb * lc) || !cube_channel(heap, context, 1, lb, lc) ||
        !cube_channel(heap, context, 2, lc, 1))
        return create_failed(state, heap, IPS_NO_MEMORY);
    fill_shares(context->shares, cube_error_min, cube_error_max);
    return IPS_OK;
}

// Copies the entries and the inverse map too, so the caller may change or free its own afterwards.
// As with the cube, bad parameters are refused before the context is written.
IPErrorCode ipCFloydCreateMap(IPWState* state, const uint8_t* red, const uint8_t* green,
                              const uint8_t* blue, const uint32_t* entries, int32_t count,
                              const uint8_t* inverseMap, int32_t offset, int32_t width,
                              int32_t depth, IPHeap* heap, CFloydContext* context) {
    if (!red || !green || !blue || !entries || !inverseMap || !heap || !context)
        return IP_FAIL(state, IPW_NULL_POINTER);
    if (depth != 4 && depth != 8) return IP_FAIL(state, IPS_BAD_DEPTH);
    // At depth 4, offset and count together may reach 16. A count of 0 passes this line but fails
    // the inverse-map check, as no byte is below 0.
    if (count < 0 || count > 256 || offset < 0 || offset + count > (1 << depth) || width < 1)
        return IP_FAIL(state, IPS_BAD_PARAMETER);
    // The kernel looks up the entry an inverse-map byte names: each must name one.
    for (int i = 0; i < 4096; ++i)
        if (inverseMap[i] >= count) return IP_FAIL(state, IPS_BAD_PARAMETER);
    *context = CFloydContext{};
    context->heap = heap;
    context->mode = mode_map;
    context->width = width;
    context->offset = offset;
    context->depth = depth;
    context->entryCount = count;
    const std::uint8_t* tables[3] = {red, green, blue};
    context->shares = heap_array<std::int16_t>(heap, 4 * (map_error_max - map_error_min + 1));
    context->clamp = heap_array<std::uint8_t>(heap, 1024);
    context->mapRow = heap_array<std::int16_t>(heap, 3 * (static_cast<std::size_t>(width) + 2));
    context->entries = heap_array<std::uint32_t>(heap, static_cast<std::size_t>(count) + 1);
    context->inverseMap = heap_array<std::uint8_t>(heap, 4096);
    if (!context->shares || !context->clamp || !context->mapRow || !context->entries ||
        !context->inverseMap || !copy_tables(heap, context, tables))
        return create_failed(state, heap, IPS_NO_MEMORY);
    fill_shares(context->shares, map_error_min, map_error_max);
    // Stored with a bias of 512, which the kernel adds back to its pointer: -5 maps to 0 and 300
    // to 255.
    for (int s = -512; s < 512; ++s)
        context->clamp[s + 512] = static_cast<std::uint8_t>(std::clamp(s, 0, 255));
    std::memcpy(context->entries, entries, sizeof(std::uint32_t) * static_cast<std::size_t>(count));
    std::memcpy(context->inverseMap, inverseMap, 4096);
    return IPS_OK;
}

// Row y of the sources goes to destRow itself, so the caller advances destRow between bands.
// Nothing here clears the row sums; an unrelated image needs a newly created context.
IPErrorCode ipCFloydDitherBandCube(IPWState* state, CFloydContext* context, const void* red,
                                   const void* green, const void* blue, int32_t srcStride,
                                   void* destRow, int32_t dstStride, int32_t x, int32_t y,
                                   int32_t width, int32_t rows) {
    return band(state, context, mode_cube,
                band_of(red, green, blue, srcStride, destRow, dstStride, x, y, width, rows));
}

IPErrorCode ipCFloydDitherBandMap(IPWState* state, CFloydContext* context, const void* red,
                                  const void* green, const void* blue, int32_t srcStride,
                                  void* destRow, int32_t dstStride, int32_t x, int32_t y,
                                  int32_t width, int32_t rows) {
    return band(state, context, mode_map,
                band_of(red, green, blue, srcStride, destRow, dstStride, x, y, width, rows));
}

IPErrorCode ipCFloydFreeCube(IPWState* state, CFloydContext* context) {
    if (!context) return IP_FAIL(state, IPW_NULL_POINTER);
    // Read before the context is reset, which would erase it. The reset also makes a second free
    // harmless: it finds no heap and returns IPS_OK.
    IPHeap* heap = context->heap;
    *context = CFloydContext{};
    return heap ? ipHeapFreeAll(state, heap) : IPS_OK;
}

// All map tables come from the same heap, so the cube release covers them.
IPErrorCode ipCFloydFreeMap(IPWState* state, CFloydContext* context) {
    return ipCFloydFreeCube(state, context);
}

// Hands out the heap pointer while the context goes on using it; after a free it yields null.
IPErrorCode ipCFloydGetResult(IPWState* state, const CFloydContext* context, IPHeap** heap) {
    if (!context || !heap) return IP_FAIL(state, IPW_NULL_POINTER);
    *heap = context->heap;
    return IPS_OK;
}

// width serves both as the context's row size and as the band width, and the whole height runs as
// one band.
IPErrorCode ipCFloydDitherCube(IPWState* state, const void* red, const void* green,
                               const void* blue, int32_t srcStride, void* dst, int32_t dstStride,
                               int32_t x, int32_t y, int32_t width, int32_t height,
                               const uint8_t* redTable, const uint8_t* greenTable,
                               const uint8_t* blueTable, int32_t a, int32_t b, int32_t c,
                               int32_t offset) {
    OwnContext own(state);
    if (const IPErrorCode rc = ipCFloydCreateCube(state, redTable, greenTable, blueTable, a, b, c,
                                                  offset, width, &own.heap, &own.ctx))
        return rc;
    return ipCFloydDitherBandCube(state, &own.ctx, red, green, blue, srcStride, dst, dstStride, x,
                                  y, width, height);
}

// Same sequence as ipCFloydDitherCube, with the map context and its depth.
IPErrorCode ipCFloydDitherMap(IPWState* state, const void* red, const void* green, const void* blue,
                              int32_t srcStride, void* dst, int32_t dstStride, int32_t x, int32_t y,
                              int32_t width, int32_t height, const uint8_t* redTable,
                              const uint8_t* greenTable, const uint8_t* blueTable,
                              const uint32_t* entries, int32_t count, const uint8_t* inverseMap,
                              int32_t offset, int32_t depth) {
    OwnContext own(state);
    if (const IPErrorCode rc =
            ipCFloydCreateMap(state, redTable, greenTable, blueTable, entries, count, inverseMap,
                              offset, width, depth, &own.heap, &own.ctx))
        return rc;
    return ipCFloydDitherBandMap(state, &own.ctx, red, green, blue, srcStride, dst, dstStride, x, y,
                                 width, height);
}

// Smallest sum of squared channel differences, all channels weighted alike. Null entries or a
// count of zero or less give 0.
int32_t ipCFloydNearestColor(IPWState*, int32_t red, int32_t green, int32_t blue,
                             const uint32_t* entries, int32_t count) {
    if (!entries) return 0;
    int32_t best = 0;
    std::int64_t best_distance = INT64_MAX;
    for (int32_t i = 0; i < count; ++i) {
        const unsigned char* e = entry_bytes(entries, i);
        const std::int64_t dr = red - e[0], dg = green - e[1], db = blue - e[2];
        const std::int64_t d = dr * dr + dg * dg + db * db;
        // The strict comparison keeps the lowest index on a tie: (16, 0, 0) lies at distance 256
        // from both (0, 0, 0) and (32, 0, 0), and the earlier entry wins.
        if (d < best_distance) {
            best_distance = d;
            best = i;
        }
    }
    return best;
}

// Samples each cell at its lower edge, 0, 16, up to 240, so full white is matched as 240.
IPErrorCode ipFloydPrepareParams(IPWState* state, const uint32_t* entries, int32_t count,
                                 uint8_t* table) {
    return fill_inverse(state, entries, count, table, 16);
}

// Samples 0, 17, up to 255, so the end cells match pure black and pure white exactly.
IPErrorCode ipFloydBuildTable16x16(IPWState* state, const uint32_t* entries, int32_t count,
                                   uint8_t* table) {
    return fill_inverse(state, entries, count, table, 17);
}

}  // extern "C"
