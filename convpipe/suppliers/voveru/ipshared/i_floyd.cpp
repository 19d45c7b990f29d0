// Grey error-diffusion drivers: the one-shot drivers ipFloydDither8, ipFloydDither4 and
// ipFloyd3Dither8, the banded state (ipFloydStateSize8/4, ipFloydInit8/4) with its band and row
// steps (ipFloydDiffuseBand/Row and their 4-bit forms), the 2-bit-output tables
// (ipFloyd3BuildTables) and the empty end hooks.
//
// Every form runs the row kernels of pcfloyd the same way: the tables and the first row are loaded
// once, then each kernel call outputs the row the error row holds and folds in the row below. Two
// things are arranged around the kernel:
// - It works in whole source words, so it would diffuse a few pixels past the width, and their
//   errors would reach the last pixel of the next row from outside the rectangle. The row below is
//   therefore handed to it at the alignment that makes it stop at the width exactly (copied into a
//   private row when the raster's own alignment does not).
// - It writes whole output words up to those pixels; it writes into a private output row and the
//   words holding the row's pixels are copied to the destination, so a destination is never written
//   past its image and frame, whatever its width.
// 8-bit rows to 1 bit need neither: their kernel of several rows stops at the width whatever the
// alignment and writes the destination's words alone, several rows in one wavefront.
#include "ipfloyddiff.h"

#include "ipfloyd.h"

#include "i_rowbytes.h"
#include "pcfloyd.h"
#include "i_utils.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace convpipe::ip;

constexpr int table_entries = 1024;

enum class Form { bytes_to_1, nibbles_to_1, bytes_to_2 };

struct Tables {
    const std::uint32_t* decision;
    const std::uint32_t* spread;
    const std::uint8_t* clamp;
};

// The tables of a one-shot call, taken in one block.
struct OneShotTables {
    std::uint32_t decision[table_entries];
    std::uint32_t spread[table_entries];
    std::uint8_t clamp[table_entries];
    std::uint8_t maps[512];
};

std::size_t round4(std::size_t v) { return (v + 3) / 4 * 4; }

// The kernel writes up to the word holding pixel width + 7 (4-bit rows; width + 3 for bytes), at 1
// or 2 bits a pixel; two spare words beyond that.
std::size_t out_row_bytes(std::int32_t width) {
    return 4 * (static_cast<std::size_t>(width) / 16 + 4);
}

// Bytes of the private copy of a row below: pixels -1 .. width + 2 at an offset of up to 7 bytes
// from its start.
std::size_t next_row_bytes(std::int32_t width) {
    return round4(static_cast<std::size_t>(width) + 16);
}

int depth_of(Form f) { return f == Form::nibbles_to_1 ? 4 : 8; }

const unsigned char* row_base(const void* src, std::int32_t stride, std::int32_t y) {
    return static_cast<const unsigned char*>(src) + std::intptr_t{y} * stride;
}

// The row's byte that holds pixel x (its high nibble, or low for an odd x at 4 bits).
const unsigned char* pixel_byte(const void* src, std::int32_t stride, std::int32_t x,
                                std::int32_t y, Form f) {
    return row_base(src, stride, y) + (depth_of(f) == 8 ? x : x / 2);
}

void put_row_byte(void* row, std::intptr_t k, std::uint8_t v) {
    const auto a = reinterpret_cast<std::uintptr_t>(row) + static_cast<std::uintptr_t>(k);
    *reinterpret_cast<std::uint8_t*>(a ^ 3u) = v;
}

struct NextRow {
    const void* row;
    std::int32_t start;  // 1: the row starts at the low nibble of its first byte
};

// Source row y from pixel x as the kernel is to read it. The kernel processes N pixels: for
// bytes N = 4 ceil((W + a) / 4) - a, a the row's address mod 4; for nibbles N = 8 ceil((W + 2a +
// s) / 8) - 2a - s, s the start nibble. The row is passed at an a (and s) that give N = W: the
// raster's own row when its alignment does, else a copy.
NextRow next_row(Form f, const void* src, std::int32_t stride, std::int32_t x, std::int32_t y,
                 std::int32_t width, unsigned char* scratch) {
    const unsigned char* base = row_base(src, stride, y);
    const auto addr = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p) & 3u; };
    if (depth_of(f) == 8) {
        const unsigned char* p = base + x;
        const std::uintptr_t a = static_cast<std::uintptr_t>(4 - width % 4) % 4u;
        if (addr(p) == a) return {p, 0};
        unsigned char* q = scratch + 4 + a;
        for (std::intptr_t k = -1; k <= std::intptr_t{width} + 2; ++k)
            put_row_byte(q, k, row_byte(p, k));
        return {q, 0};
    }
    const std::int32_t s = width & 1;
    const std::int32_t a = (8 - (width + s) % 8) % 8 / 2;
    const unsigned char* p = base + x / 2;
    if ((x & 1) == s && addr(p) == static_cast<std::uintptr_t>(a)) return {p, s};
    unsigned char* q = scratch + 4 + a;
    // Pixel k lies at nibble s + k from q (nibble -1: the low one of byte -1).
    for (std::intptr_t k = -1; k <= std::intptr_t{width} + 2; ++k) {
        const std::intptr_t from = x + k, to = s + k;
        const std::uint8_t b = row_byte(base, from / 2);
        const unsigned v = (from & 1) != 0 ? b & 15u : b >> 4u;
        const std::intptr_t byte = to >= 0 ? to / 2 : -1;
        const std::uint8_t old = row_byte(q, byte);
        put_row_byte(
            q, byte,
            static_cast<std::uint8_t>((to & 1) != 0 ? (old & 0xF0u) | v : (old & 0x0Fu) | v << 4u));
    }
    return {q, s};
}

// Bytes of the error row: the kernels' own lengths, from a stride no shorter than the row.
IPErrorCode error_row_bytes(IPWState* st, Form f, std::int32_t stride, std::int32_t width,
                            std::size_t* bytes) {
    const std::int32_t row = depth_of(f) == 8 ? width : (width + 1) / 2;
    const std::int32_t s = stride > row ? stride : row;
    std::int32_t length = 0;
    IPErrorCode rc = IPS_OK;
    switch (f) {
        case Form::bytes_to_1: rc = ipFloydErrorRowLength(st, s, width, &length); break;
        case Form::nibbles_to_1: rc = ipFloydErrorRowLength2(st, s, width, &length); break;
        case Form::bytes_to_2: rc = ipFloydErrorRowLength16(st, s, width, &length); break;
    }
    *bytes = round4(static_cast<std::size_t>(length));
    return rc;
}

// Loads the tables into the kernel's working tables and source row y from pixel x into the error
// row e (4-aligned).
IPErrorCode load_first(IPWState* st, Form f, const Tables& t, const void* src, std::int32_t stride,
                       std::int32_t x, std::int32_t y, std::int32_t width, const std::uint8_t* maps,
                       unsigned char* e) {
    std::int32_t loaded = 0;
    const unsigned char* first = pixel_byte(src, stride, x, y, f);
    switch (f) {
        case Form::bytes_to_1:
            return ipFloydLoadTables(st, t.decision, t.spread, t.clamp, &loaded, first, e, maps,
                                     width);
        case Form::bytes_to_2:
            return ipFloydLoadTables16(st, t.decision, t.spread, t.clamp, &loaded, first, e, maps,
                                       width);
        case Form::nibbles_to_1: break;
    }
    const IPErrorCode rc = ipFloydLoadTables2(st, t.decision, t.spread, t.clamp, &loaded, first, e,
                                              maps, maps + 256, width);
    if (rc != IPS_OK || (x & 1) == 0) return rc;
    // The loader starts at a high nibble; a row that starts at a low one is loaded here, over the
    // same span of pixels.
    const unsigned char* base = row_base(src, stride, y);
    const std::intptr_t count = (std::intptr_t{width} + 31) / 32 * 32 + 5;
    for (std::intptr_t i = 0; i < count; ++i) {
        const std::intptr_t p = x + i;
        const std::uint8_t b = row_byte(base, p / 2);
        e[1 + i] = (p & 1) != 0 ? maps[256 + b] : maps[b];
    }
    return IPS_OK;
}

// Reloads the working tables alone (an empty first row into a scratch error row).
void reload_tables(IPWState* st, const FloydState& fs) {
    alignas(4) const unsigned char row[8] = {};
    alignas(4) unsigned char scratch[16];
    std::int32_t loaded = 0;
    (void)ipFloydLoadTables(st, fs.decisionTable, fs.spreadTable, fs.clampTable, &loaded, row,
                            scratch, fs.toneTables, 0);
}

// Diffuses `rows` rows from source row y; destination row r is at dst + (32 + r) stride.
IPErrorCode diffuse_rows(IPWState* st, Form f, const void* src, std::int32_t stride, std::int32_t x,
                         std::int32_t y, std::int32_t rows, std::int32_t width,
                         const std::uint8_t* maps, unsigned char* e, std::uint32_t* out,
                         unsigned char* scratch, void* dst, std::int32_t dst_stride) {
    const int bits = f == Form::bytes_to_2 ? 2 : 1;
    const std::size_t words = (static_cast<std::size_t>(width) * bits + 31) / 32;
    const std::size_t frame_bytes = 4 * static_cast<std::size_t>(bits);
    // 8-bit rows to 1 bit go to the kernel of several rows, straight into the destination, but
    // only when no yield callback is to be polled after each row.
    if (f == Form::bytes_to_1 && (!st || !st->yieldCallback)) {
        floyd_rows8(pixel_byte(src, stride, x, y + 1, f), stride,
                    static_cast<unsigned char*>(dst) + std::intptr_t{32} * dst_stride + frame_bytes,
                    dst_stride, e, width, rows, maps);
        return IPS_OK;
    }
    for (std::int32_t r = 0; r < rows; ++r) {
        const NextRow next = next_row(f, src, stride, x, y + r + 1, width, scratch);
        switch (f) {
            case Form::bytes_to_1:
                ipFloydRowAsmFirst(st, next.row, stride, out, 0, e, width, 1, nullptr, nullptr,
                                   nullptr, maps);
                break;
            case Form::nibbles_to_1:
                ipFloydRowAsm4First(st, next.row, stride, out, 0, e, width, 1, nullptr, nullptr,
                                    nullptr, maps, maps + 256, next.start);
                break;
            case Form::bytes_to_2:
                ipFloyd3RowAsm(st, next.row, stride, out, 0, e, width, 1, nullptr, nullptr, nullptr,
                               maps);
                break;
        }
        // Bits past the width are 0 in the kernel's last word: the copy leaves the row's right edge
        // clear.
        unsigned char* row =
            static_cast<unsigned char*>(dst) + (std::intptr_t{32} + r) * dst_stride + frame_bytes;
        std::memcpy(row, out, 4 * words);
        if (const int stop = state_yield(st)) return stop;
    }
    return IPS_OK;
}

void nibble_maps(const std::uint8_t* tone, std::uint8_t* maps) {
    for (int b = 0; b < 256; ++b) {
        maps[b] = tone[b >> 4];
        maps[256 + b] = tone[b & 15];
    }
}

IPErrorCode one_shot(IPWState* st, Form f, const void* src, std::int32_t src_stride, std::int32_t x,
                     std::int32_t y, std::int32_t width, std::int32_t height,
                     const std::uint8_t* tone, void* dst, std::int32_t dst_stride) {
    if (!src || !tone || !dst || width < 1 || height < 1 || x < 0 || y < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    auto tables = state_alloc_zeroed<OneShotTables>(st, AllocSet::general);
    if (!tables) return IP_FAIL(st, IPS_NO_MEMORY);
    std::size_t row_bytes = 0;
    if (const IPErrorCode rc = error_row_bytes(st, f, src_stride, width, &row_bytes))
        return IP_FAIL(st, rc);
    const std::size_t out_bytes = out_row_bytes(width);
    auto rows = state_alloc_zeroed<unsigned char>(st, AllocSet::general,
                                                  row_bytes + out_bytes + next_row_bytes(width));
    if (!rows) return IP_FAIL(st, IPS_NO_MEMORY);
    OneShotTables& t = *tables;
    const IPErrorCode built = f == Form::bytes_to_2
                                  ? ipFloyd3BuildTables(st, t.decision, t.spread, t.clamp)
                                  : ipFloydBuildTables(st, t.decision, nullptr, t.spread, t.clamp);
    if (built != IPS_OK) return IP_FAIL(st, built);
    const std::uint8_t* maps = tone;
    if (f == Form::nibbles_to_1) {
        nibble_maps(tone, t.maps);
        maps = t.maps;
    }
    unsigned char* e = rows.get();
    auto* out = reinterpret_cast<std::uint32_t*>(e + row_bytes);
    if (const IPErrorCode rc = load_first(st, f, Tables{t.decision, t.spread, t.clamp}, src,
                                          src_stride, x, y, width, maps, e))
        return IP_FAIL(st, rc);
    return diffuse_rows(st, f, src, src_stride, x, y, height, width, maps, e, out,
                        e + row_bytes + out_bytes, dst, dst_stride);
}

IPErrorCode state_size(IPWState* st, Form f, std::int32_t stride, std::int32_t width,
                       std::size_t* size) {
    if (!size || width < 1) return IP_FAIL(st, IPS_BAD_PARAMETER);
    const std::int64_t row = depth_of(f) == 8 ? width : (std::int64_t{width} + 1) / 2;
    if (stride < row) return IP_FAIL(st, IPS_BAD_PARAMETER);
    std::size_t row_bytes = 0;
    if (const IPErrorCode rc = error_row_bytes(st, f, stride, width, &row_bytes))
        return IP_FAIL(st, rc);
    *size = sizeof(FloydState) + row_bytes + out_row_bytes(width) + next_row_bytes(width);
    return IPS_OK;
}

IPErrorCode init_state(IPWState* st, Form f, const void* src, std::int32_t stride, std::int32_t x,
                       std::int32_t y, std::int32_t width, const std::uint8_t* tone,
                       std::int32_t band_height, FloydState* fs, std::size_t size) {
    if (!src || !tone || !fs || band_height < 1 || x < 0 || y < 0)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    std::size_t need = 0;
    if (const IPErrorCode rc = state_size(st, f, stride, width, &need)) return rc;
    if (size < need) return IP_FAIL(st, IPS_BAD_PARAMETER);
    std::size_t row_bytes = 0;
    if (const IPErrorCode rc = error_row_bytes(st, f, stride, width, &row_bytes))
        return IP_FAIL(st, rc);
    fs->inputDepth = depth_of(f);
    fs->rowsPerCall = 1;
    fs->callsPerBand = band_height;
    fs->rowsLeftOver = 0;
    fs->width = width;
    if (f == Form::nibbles_to_1)
        nibble_maps(tone, fs->toneTables);
    else
        std::memcpy(fs->toneTables, tone, 256);
    if (const IPErrorCode rc = ipFloydBuildTables(st, fs->decisionTable, fs->rightShareTable,
                                                  fs->spreadTable, fs->clampTable))
        return IP_FAIL(st, rc);
    fs->rowBufferOffset = static_cast<std::intptr_t>(sizeof(FloydState));
    fs->outRowOffset = static_cast<std::intptr_t>(sizeof(FloydState) + row_bytes);
    fs->nextRowOffset = fs->outRowOffset + static_cast<std::intptr_t>(out_row_bytes(width));
    unsigned char* e = reinterpret_cast<unsigned char*>(fs) + fs->rowBufferOffset;
    if (const IPErrorCode rc =
            load_first(st, f, Tables{fs->decisionTable, fs->spreadTable, fs->clampTable}, src,
                       stride, x, y, width, fs->toneTables, e))
        return IP_FAIL(st, rc);
    fs->rowsPerCall = 1;
    return IPS_OK;
}

IPErrorCode diffuse_state(IPWState* st, const void* src, std::int32_t stride, std::int32_t x,
                          std::int32_t y, void* dst, std::int32_t dst_stride, FloydState* fs,
                          std::int32_t rows) {
    if (!src || !dst || !fs) return IP_FAIL(st, IPS_BAD_PARAMETER);
    if ((fs->inputDepth != 8 && fs->inputDepth != 4) || fs->width < 1 || rows < 1)
        return IP_FAIL(st, IPS_BAD_PARAMETER);
    const Form f = fs->inputDepth == 4 ? Form::nibbles_to_1 : Form::bytes_to_1;
    reload_tables(st, *fs);
    auto* base = reinterpret_cast<unsigned char*>(fs);
    return diffuse_rows(st, f, src, stride, x, y, rows, static_cast<std::int32_t>(fs->width),
                        fs->toneTables, base + fs->rowBufferOffset,
                        reinterpret_cast<std::uint32_t*>(base + fs->outRowOffset),
                        base + fs->nextRowOffset, dst, dst_stride);
}

std::int32_t band_rows(const FloydState* fs) {
    return fs && fs->callsPerBand > 0 && fs->callsPerBand <= INT32_MAX
               ? static_cast<std::int32_t>(fs->callsPerBand)
               : 0;
}

std::uint32_t field(int v) { return static_cast<std::uint32_t>(v) & 1023u; }

}  // namespace

extern "C" {

IPErrorCode ipFloydDither8(IPWState* state, const void* src, int32_t srcStride, int32_t x,
                           int32_t y, int32_t width, int32_t height, const uint8_t* tone, void* dst,
                           int32_t dstStride) {
    return one_shot(state, Form::bytes_to_1, src, srcStride, x, y, width, height, tone, dst,
                    dstStride);
}

IPErrorCode ipFloydDither4(IPWState* state, const void* src, int32_t srcStride, int32_t x,
                           int32_t y, int32_t width, int32_t height, const uint8_t* tone, void* dst,
                           int32_t dstStride) {
    return one_shot(state, Form::nibbles_to_1, src, srcStride, x, y, width, height, tone, dst,
                    dstStride);
}

IPErrorCode ipFloyd3Dither8(IPWState* state, const void* src, int32_t srcStride, int32_t x,
                            int32_t y, int32_t width, int32_t height, const uint8_t* tone,
                            void* dst, int32_t dstStride) {
    return one_shot(state, Form::bytes_to_2, src, srcStride, x, y, width, height, tone, dst,
                    dstStride);
}

IPErrorCode ipFloydStateSize8(IPWState* state, int32_t stride, int32_t width, size_t* size) {
    return state_size(state, Form::bytes_to_1, stride, width, size);
}

IPErrorCode ipFloydStateSize4(IPWState* state, int32_t stride, int32_t width, size_t* size) {
    return state_size(state, Form::nibbles_to_1, stride, width, size);
}

IPErrorCode ipFloydInit8(IPWState* state, const void* src, int32_t stride, int32_t x, int32_t y,
                         int32_t width, const uint8_t* tone, int32_t bandHeight, FloydState* floyd,
                         size_t size) {
    return init_state(state, Form::bytes_to_1, src, stride, x, y, width, tone, bandHeight, floyd,
                      size);
}

IPErrorCode ipFloydInit4(IPWState* state, const void* src, int32_t stride, int32_t x, int32_t y,
                         int32_t width, const uint8_t* tone, int32_t bandHeight, FloydState* floyd,
                         size_t size) {
    return init_state(state, Form::nibbles_to_1, src, stride, x, y, width, tone, bandHeight, floyd,
                      size);
}

IPErrorCode ipFloydDiffuseBand(IPWState* state, const void* src, int32_t stride, int32_t x,
                               int32_t y, void* dst, int32_t dstStride, FloydState* floyd) {
    if (floyd && floyd->inputDepth == 4)
        return ipFloydDiffuseBand4(state, src, stride, x, y, dst, dstStride, floyd);
    return diffuse_state(state, src, stride, x, y, dst, dstStride, floyd, band_rows(floyd));
}

IPErrorCode ipFloydDiffuseBand4(IPWState* state, const void* src, int32_t stride, int32_t x,
                                int32_t y, void* dst, int32_t dstStride, FloydState* floyd) {
    return diffuse_state(state, src, stride, x, y, dst, dstStride, floyd, band_rows(floyd));
}

IPErrorCode ipFloydDiffuseRow(IPWState* state, const void* src, int32_t stride, int32_t x,
                              int32_t y, void* dst, int32_t dstStride, FloydState* floyd) {
    if (floyd && floyd->inputDepth == 4)
        return ipFloydDiffuseRow4(state, src, stride, x, y, dst, dstStride, floyd);
    return diffuse_state(state, src, stride, x, y, dst, dstStride, floyd, 1);
}

IPErrorCode ipFloydDiffuseRow4(IPWState* state, const void* src, int32_t stride, int32_t x,
                               int32_t y, void* dst, int32_t dstStride, FloydState* floyd) {
    return diffuse_state(state, src, stride, x, y, dst, dstStride, floyd, 1);
}

IPErrorCode ipFloyd3BuildTables(IPWState* state, uint32_t* decision, uint32_t* spread,
                                uint8_t* clamp) {
    if (!decision || !spread || !clamp) return IP_FAIL(state, IPS_BAD_PARAMETER);
    for (int i = 0; i < table_entries; ++i) {
        const int v = i < 512 ? i : i - 1024;
        // Outside 0..255 the value decides white or black and passes nothing on.
        const int code = v < 0 ? 0 : v > 255 ? 3 : v / 64;
        const int e = v < 0 || v > 255 ? 0 : v - 85 * code;
        decision[i] = field(256 * code + 64 - i) << 22 | field(7 * e / 16) << 11;
        spread[i] = field(3 * e / 16) << 22 | field(5 * e / 16) << 11 | field(e / 16);
        clamp[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return IPS_OK;
}

IPErrorCode ipFloydFlush(IPWState*, void*, int32_t, FloydState*) { return IPS_OK; }

IPErrorCode ipFloydFlush4(IPWState*, void*, int32_t, FloydState*) { return IPS_OK; }

}  // extern "C"
