// The readbmp operation: reads a Windows or OS/2 device-independent bitmap (1, 4, 8 or
// 24 bits, uncompressed, RLE8 or RLE4) and produces an image stream of at most six lines
// a chunk, top row first unless "noflip:" asks for the file's bottom-up order. Exports the
// init point QEngReadBmp.
//
// The file stores rows bottom-up. A seekable stream is read at the window's rows only, a
// block of adjacent rows at a time; a pipe, "incore:" or a run-length coded file is read strictly in file order:
// the rows from the file's start through the window's top row are read once, each into
// the slot of its window row (rows below the window share the bottom slot, rows above it
// are never read). With "noflip:" one slot serves, since file order needs one row at a
// time. Palette images come out as indices with a colormap, as grey levels when the
// palette is the exact grey ramp of their depth, or as RGB with "rgb:".
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/opkit.h"
#include "io/rw_pattern.h"
#include "ipshared/i_vector.h"
#include "qeng_argv.h"
#include "qeng_bmp.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define IMGF_X86_VECTORS 1
#endif

namespace imgforge::io {
namespace {

constexpr int chunk_lines = 6;
constexpr const char* who = "QEngReadBmp";

enum class Convert {
    bgr_to_rgb,    // 24 bits
    index_to_rgb,  // one index a byte (8 bits or a decoded RLE row) through the palette
    bits_to_rgb,   // packed 1- or 4-bit indices through the palette
    copy_bytes,    // one byte a pixel
    packed,        // packed 1- or 4-bit samples, the window's first pixel leftmost
    pack_nibbles,  // a decoded RLE4 row packed two pixels a byte
    unpack,        // packed 1- or 4-bit indices, one a byte
};

struct ReadBmp : OpRecord {
    Stream in;
    HeaderPtr header;
    bool debug = false;
    bool noflip = false;
    bool incore = false;
    std::uint32_t width = 0, height = 0;
    QEngWin win{};
    unsigned bits = 0;
    unsigned compression = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t file_row = 0;    // bytes of one file row (a decoded RLE row: width, padded)
    std::uint64_t out_line = 0;    // bytes of one output scanline
    unsigned palette_count = 0;
    std::array<unsigned char, 256 * 3> palette{};
    Convert convert = Convert::copy_bytes;
    convpipe::ip::VectorUnit unit = convpipe::ip::vector_unit();
    std::vector<unsigned char> out;    // six output scanlines
    // A block of file rows (seeking mode), one row ("noflip:"); every byte is read before
    // use, so it is not cleared.
    std::unique_ptr<unsigned char[]> row;
    std::uint64_t block_first = 0, block_last = 0, block_rows = 0;  // window rows in the block
    std::unique_ptr<unsigned char[]> store;  // in-core mode: one file row per window row, each read or
                                             // decoded whole before use, so not cleared
    std::uint64_t consumed = 0;        // file rows read so far (in-core mode)
    std::uint64_t delivered = 0;       // window rows handed out
    std::vector<unsigned char> inbuf;  // bytes read ahead in file order
    std::size_t in_pos = 0, in_len = 0;

    ~ReadBmp() {
        if (debug) std::fputs("QEngReadBmp: Entered End process\n", stderr);
    }
};

// Reads exactly n bytes of the stream in file order, through a buffer: run-length codes
// come two bytes at a time. Seeking mode reads its blocks around it, at their offsets.
bool read_exact(ReadBmp& op, unsigned char* p, std::uint64_t n) {
    constexpr std::size_t room = 1 << 16;
    while (n > 0) {
        if (op.in_pos == op.in_len) {
            if (n >= room) {
                const int step = int(std::min<std::uint64_t>(n, 1 << 30));
                if (QEngIOReadBytes(op.in.get(), p, step) != step) return false;
                p += step;
                n -= std::uint64_t(step);
                continue;
            }
            op.inbuf.resize(room);
            const int got = QEngIOReadBytes(op.in.get(), op.inbuf.data(), int(room));
            if (got <= 0) return false;
            op.in_pos = 0;
            op.in_len = std::size_t(got);
        }
        const std::size_t take = std::size_t(std::min<std::uint64_t>(n, op.in_len - op.in_pos));
        std::memcpy(p, op.inbuf.data() + op.in_pos, take);
        op.in_pos += take;
        p += take;
        n -= take;
    }
    return true;
}

// The grey ramp of a palette of `bits` bits: entry i grey at i x 255 / (2^bits - 1).
bool grey_ramp(const ReadBmp& op) {
    const unsigned top = (1u << op.bits) - 1;
    for (unsigned i = 0; i < op.palette_count; ++i) {
        const unsigned v = i * 255 / top;
        const unsigned char* e = &op.palette[3 * i];
        if (e[0] != v || e[1] != v || e[2] != v) return false;
    }
    return true;
}

// Decodes one run-length coded row into dst (one byte a pixel over the image width); the
// rest of a row that ends early is 0. Codes may fill the row's padding to a multiple of 4
// pixels, as ImageMagick's do; past that the row is refused. 1, or -1 with the message.
int decode_rle_row(ReadBmp& op, unsigned char* dst) {
    QEngState* st = &op.state;
    const std::uint64_t w = op.file_row;
    const bool four = op.bits == 4;
    std::uint64_t x = 0;
    std::memset(dst, 0, op.file_row);
    for (;;) {
        unsigned char code[2];
        if (!read_exact(op, code, 2)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading file.");
        const unsigned n = code[0], v = code[1];
        if (n > 0) {
            if (n > w - x) return fail(st, msg::input_format, -1, "QEngReadBmp: Scanline length exceeded.");
            if (four) {
                const unsigned char pair[2] = {static_cast<unsigned char>(v >> 4), static_cast<unsigned char>(v & 15)};
                for (unsigned k = 0; k < n; ++k) dst[x + k] = pair[k & 1];
            } else {
                std::memset(dst + x, int(v), n);
            }
            x += n;
            continue;
        }
        if (v == 0 || v == 1) return 1;  // end of line, end of bitmap: both end only this row
        if (v == 2) return fail(st, msg::input_format, -1, "QEngReadBmp: Unsupported delta compression.");
        if (v > w - x) return fail(st, msg::input_format, -1, "QEngReadBmp: Scanline length exceeded.");
        // The literal's bytes are padded to an even count.
        unsigned bytes = four ? (v + 1) / 2 : v;
        bytes += bytes & 1;
        unsigned char lit[256];
        if (!read_exact(op, lit, bytes)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading file.");
        for (unsigned k = 0; k < v; ++k)
            dst[x + k] = four ? static_cast<unsigned char>(k & 1 ? lit[k / 2] & 15 : lit[k / 2] >> 4) : lit[k];
        x += v;
    }
}

// Where a file row of window row `at` lives in in-core mode; rows below the window share
// the bottom row's slot, and with "noflip:" every row uses the one row buffer.
unsigned char* slot(ReadBmp& op, std::uint64_t at) {
    if (op.noflip) return op.row.get();
    const std::uint64_t wh = std::uint64_t(op.win.height);
    return op.store.get() + std::min(at, wh - 1) * op.file_row;
}

// Seeking mode reads the rows of several chunks at once: the window's rows lie in the file
// as one run, bottom row first, so a block of rows is one seek and one read.
constexpr std::uint64_t block_bytes = 1 << 20;

// Rows of a block: a mebibyte of them, at least one, at most the window's.
std::uint64_t block_rows_of(std::uint64_t file_row, std::uint64_t window_rows) {
    return std::max<std::uint64_t>(1, std::min(block_bytes / file_row, window_rows));
}

// Reads the block of window rows that holds r and the rows the next fetches want: r and
// those below it top-down, r and those above it with "noflip:". Of a block cut short by the
// file's end, the whole rows read stay usable. False with the message recorded.
bool load_block(ReadBmp& op, std::uint64_t r) {
    const std::uint64_t h = op.height, y = std::uint64_t(op.win.y), wh = std::uint64_t(op.win.height);
    const std::uint64_t rows = block_rows_of(op.file_row, wh);
    const std::uint64_t lo = op.noflip ? (r + 1 >= rows ? r + 1 - rows : 0) : r;
    const std::uint64_t hi = op.noflip ? r : std::min(r + rows, wh) - 1;
    const std::uint64_t at = op.data_offset + op.file_row * (h - 1 - (y + hi));
    op.block_first = op.block_last = 0;
    op.block_rows = 0;
    if (at > std::uint64_t(INTPTR_MAX) || op.in.get()->seek(op.in.get(), intptr_t(at), QENG_SEEK_SET) < 0) {
        fail(&op.state, msg::io, 0, "QEngReadBmp: Error seeking in file.");
        return false;
    }
    const std::uint64_t want = (hi - lo + 1) * op.file_row;
    std::uint64_t got = 0;
    while (got < want) {
        const int step = int(std::min<std::uint64_t>(want - got, 1 << 30));
        const int n = QEngIOReadBytes(op.in.get(), op.row.get() + got, step);
        got += std::uint64_t(std::max(n, 0));
        if (n != step) break;
    }
    // The block starts with window row hi; its whole rows reach down to hi - complete + 1.
    const std::uint64_t complete = got / op.file_row;
    op.block_last = hi;
    op.block_rows = complete;
    op.block_first = hi + 1 - complete;
    return true;
}

// The file row of window row r: a pointer to its bytes, or null with the message recorded.
const unsigned char* fetch(ReadBmp& op, std::uint64_t r) {
    QEngState* st = &op.state;
    const std::uint64_t h = op.height, y = std::uint64_t(op.win.y);
    if (!op.incore) {
        const auto in_block = [&] { return op.block_rows > 0 && r >= op.block_first && r <= op.block_last; };
        if (!in_block() && !load_block(op, r)) return nullptr;
        if (!in_block()) {
            fail(st, msg::io, 0, "QEngReadBmp: Error reading file.");
            return nullptr;
        }
        return op.row.get() + (op.block_last - r) * op.file_row;
    }
    // File row f holds image row h - 1 - f, window row h - 1 - f - y.
    while (op.consumed < h - r - y) {
        unsigned char* dst = slot(op, h - 1 - op.consumed - y);
        if (op.compression != 0) {
            if (decode_rle_row(op, dst) != 1) return nullptr;
        } else if (!read_exact(op, dst, op.file_row)) {
            fail(st, msg::io, 0, "QEngReadBmp: Error reading file.");
            return nullptr;
        }
        ++op.consumed;
    }
    return slot(op, r);
}

// Pixels x .. x + count - 1 of a packed row of `bits` bits, leftmost first; the bits after
// the last pixel carry the row's next pixels, or 0 past the row's end.
void copy_packed(const unsigned char* src, std::uint64_t row_bits, std::uint64_t first_bit, unsigned char* dst,
                 std::uint64_t bytes) {
    for (std::uint64_t j = 0; j < bytes; ++j) {
        const std::uint64_t b = first_bit + 8 * j;
        unsigned v = 0;
        if (b < row_bits) {
            const std::uint64_t i = b / 8;
            const unsigned s = unsigned(b % 8);
            v = unsigned(src[i]) << s;
            if (s != 0 && b + (8 - s) < row_bits) v |= unsigned(src[i + 1]) >> (8 - s);
            const std::uint64_t left = row_bits - b;
            if (left < 8) v &= 0xFFu << (8 - left);
        }
        dst[j] = static_cast<unsigned char>(v);
    }
}

#ifdef IMGF_X86_VECTORS
// 10 pixels a step: each 128-bit lane shuffles the 5 pixels of its 15 bytes in place, and
// the 16th byte stored of each lane is the next pixel's first, which the next store writes
// again. Returns the pixels done.
__attribute__((target("avx2"))) std::uint64_t swap_outer3_avx2(const unsigned char* s, unsigned char* d,
                                                                std::uint64_t pixels) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15,  //
                                           2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::uint64_t k = 0;
    for (; k + 11 <= pixels; k += 10) {
        const unsigned char* q = s + 3 * k;
        unsigned char* o = d + 3 * k;
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 15)), 1);
        const __m256i r = _mm256_shuffle_epi8(v, order);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(r));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 15), _mm256_extracti128_si256(r, 1));
    }
    return k;
}

// 21 pixels a step with one byte permute over 64 bytes; the 64th byte stored is the next
// pixel's first, which the next step or the tail writes again. Returns the pixels done.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) std::uint64_t swap_outer3_avx512(const unsigned char* s,
                                                                                        unsigned char* d,
                                                                                        std::uint64_t pixels) {
    alignas(64) static constexpr auto order = [] {
        std::array<std::int8_t, 64> o{};
        for (int i = 0; i < 63; ++i) o[std::size_t(i)] = static_cast<std::int8_t>(3 * (i / 3) + 2 - i % 3);
        o[63] = 63;
        return o;
    }();
    const __m512i idx = _mm512_load_si512(order.data());
    std::uint64_t k = 0;
    for (; k + 22 <= pixels; k += 21) {
        const __m512i v = _mm512_loadu_si512(s + 3 * k);
        _mm512_storeu_si512(d + 3 * k, _mm512_maskz_permutexvar_epi8(~__mmask64(0), idx, v));
    }
    return k;
}
#endif

// Blue, green, red to red, green, blue; the lines do not overlap.
void swap_outer3(const unsigned char* __restrict s, unsigned char* __restrict d, std::uint64_t pixels,
                 convpipe::ip::VectorUnit unit) {
    std::uint64_t k = 0;
#ifdef IMGF_X86_VECTORS
    if (unit == convpipe::ip::VectorUnit::avx2) {
        if (convpipe::ip::kernel_unit() == convpipe::ip::KernelUnit::avx512) k = swap_outer3_avx512(s, d, pixels);
        k += swap_outer3_avx2(s + 3 * k, d + 3 * k, pixels - k);
    }
#else
    (void)unit;
#endif
    for (; k < pixels; ++k) {
        d[3 * k] = s[3 * k + 2];
        d[3 * k + 1] = s[3 * k + 1];
        d[3 * k + 2] = s[3 * k];
    }
}

void convert_row(const ReadBmp& op, const unsigned char* src, unsigned char* dst) {
    const std::uint64_t x = std::uint64_t(op.win.x), ww = std::uint64_t(op.win.width);
    const unsigned char* pal = op.palette.data();
    const unsigned bits = op.bits;
    const auto packed_index = [&](std::uint64_t p) -> unsigned {
        const std::uint64_t b = p * bits;
        return (unsigned(src[b / 8]) >> (8 - bits - unsigned(b % 8))) & ((1u << bits) - 1);
    };
    switch (op.convert) {
    case Convert::bgr_to_rgb:
        swap_outer3(src + 3 * x, dst, ww, op.unit);
        break;
    case Convert::index_to_rgb:
        for (std::uint64_t k = 0; k < ww; ++k) std::memcpy(dst + 3 * k, pal + 3 * src[x + k], 3);
        break;
    case Convert::bits_to_rgb:
        for (std::uint64_t k = 0; k < ww; ++k) std::memcpy(dst + 3 * k, pal + 3 * packed_index(x + k), 3);
        break;
    case Convert::copy_bytes:
        std::memcpy(dst, src + x, ww);
        break;
    case Convert::packed:
        copy_packed(src, std::uint64_t(op.width) * bits, x * bits, dst, op.out_line);
        break;
    case Convert::pack_nibbles:
        for (std::uint64_t k = 0; k < ww; k += 2)
            dst[k / 2] = static_cast<unsigned char>(src[x + k] << 4 | (k + 1 < ww ? src[x + k + 1] & 15 : 0));
        break;
    case Convert::unpack:
        for (std::uint64_t k = 0; k < ww; ++k) dst[k] = static_cast<unsigned char>(packed_index(x + k));
        break;
    }
}

int read_bmp_process(QEngState* st) {
    auto& op = record_of<ReadBmp>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    const std::uint64_t wh = std::uint64_t(op.win.height);
    int lines = 0;
    while (op.delivered < wh && lines < chunk_lines) {
        const std::uint64_t r = op.noflip ? wh - 1 - op.delivered : op.delivered;
        const unsigned char* src = fetch(op, r);
        if (src == nullptr) {
            op.delivered = wh;
            c = QEngChunk{};
            return 0;
        }
        convert_row(op, src, op.out.data() + std::uint64_t(lines) * op.out_line);
        ++op.delivered;
        ++lines;
    }
    c.data = op.out.data();
    c.lines = lines;
    c.bytes = static_cast<int>(std::uint64_t(lines) * op.out_line);
    c.capacity = static_cast<int>(op.out.size());
    // Consumers that wait for the last chunk rather than count the header's lines stop too.
    if (op.delivered >= wh) c.flags = QENG_CHUNK_LAST;
    return 1;
}

struct BmpArgs {
    int has_name = 0, has_fd = 0, has_fid = 0, has_win = 0, has_fwin = 0;
    int rgb = 0, ignore_reserved = 0, verify_reserved = 0, incore = 0, noflip = 0, debug = 0, nounpack = 0;
    char* name = nullptr;
    int fd = -1, fid = -1;
    QEngWin win{};
    QEngFWin fwin{};
};

const char* const readbmp_args[] = {"filename:s",      "fd:i",    "fid:i",   "rgb:",    "window:wi",
                                    "fwindow:wf",      "ignorereserved:", "verifyreserved:", "incore:",
                                    "noflip:",         "debug:",  "nounpack:", nullptr};

// File header, information header and palette. 1, or -1 with the message recorded.
int read_headers(ReadBmp& op, const BmpArgs& a) {
    QEngState* st = &op.state;
    unsigned char fh[14];
    if (!read_exact(op, fh, sizeof fh)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading the bitmap header.");
    if (fh[0] != 'B' || fh[1] != 'M') return fail(st, msg::input_format, -1, "QEngReadBmp: Invalid BMP file.");
    if (a.verify_reserved && (load_le16(fh + 6) != 0 || load_le16(fh + 8) != 0))
        return fail(st, msg::input_format, -1, "QEngReadBmp: The leading bitmap header reserved values are not zero.");
    op.data_offset = load_le32(fh + 10);
    unsigned char ih[64];
    if (!read_exact(op, ih, 4)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading the bitmap header.");
    const std::uint32_t size = load_le32(ih);
    if (size == 10) return fail(st, msg::input_format, -1, "QEngReadBmp: Microsoft 1.x or 2.x bitmaps are not supported.");
    if (size != 12 && size != 40 && size != 64) return fail(st, msg::input_format, -1, "QEngReadBmp: Unknown bitmap format.");
    if (!read_exact(op, ih + 4, size - 4)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading the bitmap header.");
    std::uint64_t consumed = 14 + size;
    std::int64_t w = 0, h = 0;
    std::uint32_t colours_used = 0, xppm = 0, yppm = 0;
    if (size == 12) {
        w = load_le16(ih + 4);
        h = load_le16(ih + 6);
        op.bits = load_le16(ih + 10);
    } else {
        // Signed in the file: a negative height is a top-down bitmap, which is not read.
        w = std::int32_t(load_le32(ih + 4));
        h = std::int32_t(load_le32(ih + 8));
        op.bits = load_le16(ih + 14);
        op.compression = load_le32(ih + 16);
        xppm = load_le32(ih + 24);
        yppm = load_le32(ih + 28);
        colours_used = load_le32(ih + 32);
        if (size == 64 && a.verify_reserved && load_le16(ih + 42) != 0)
            return fail(st, msg::input_format, -1, "QEngReadBmp: Reserved header value not zero.");
    }
    if (h < 0) return fail(st, msg::input_format, -1, "QEngReadBmp: Top-down bitmaps (negative height) are not supported.");
    if (w <= 0 || h == 0) return fail(st, msg::input_format, -1, "QEngReadBmp: The bitmap has no pixels (%lldx%lld).",
                                      static_cast<long long>(w), static_cast<long long>(h));
    op.width = std::uint32_t(w);
    op.height = std::uint32_t(h);

    std::uint64_t count = op.bits == 24 ? 0 : colours_used != 0 ? colours_used : op.bits < 32 ? 1ull << op.bits : 1ull << 32;
    if (count > 256)
        return fail(st, msg::input_format, -1, "QEngReadBmp: Unsupported bit depth, only 1-8 and 24 bpp supported.");
    // Entries of the 40- and 64-byte headers are four bytes (blue, green, red, reserved);
    // the 12-byte core header's are three.
    const unsigned entry = size == 12 ? 3 : 4;
    unsigned char pal[256 * 4];
    if (!read_exact(op, pal, count * entry)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading file.");
    consumed += count * entry;
    op.palette_count = unsigned(count);
    for (unsigned i = 0; i < op.palette_count; ++i) {
        const unsigned char* e = pal + i * entry;
        if (size == 40 && a.verify_reserved && e[3] != 0)
            return fail(st, msg::input_format, -1, "QEngReadBmp: Reserved header value not zero.");
        op.palette[3 * i] = e[2];
        op.palette[3 * i + 1] = e[1];
        op.palette[3 * i + 2] = e[0];
    }
    unsigned char skip[60];
    while (consumed < op.data_offset) {
        const std::uint64_t n = std::min<std::uint64_t>(sizeof skip, op.data_offset - consumed);
        if (!read_exact(op, skip, n)) return fail(st, msg::io, -1, "QEngReadBmp: Error reading the bitmap header.");
        consumed += n;
    }
    // Seeking reads at the offset exactly; in-core reading goes on from here, the later of
    // the offset and the palette's end.

    auto dpi = [](std::uint32_t ppm) { return ppm != 0 ? float(ppm * (1 / 39.37)) : 0.0f; };
    const float xres = dpi(xppm), yres = dpi(yppm);
    if (xres != 0 && yres != 0) {
        char text[96];
        if (xres == yres)
            std::snprintf(text, sizeof text, "%f", double(xres));
        else
            std::snprintf(text, sizeof text, "%f %f", double(xres), double(yres));
        QEngHeaderStruct& hd = *op.header;
        hd.rest = QEHdrSetHeaderParam(hd.rest, "Origin", "resolution", text);
        hd.rest = QEHdrSetHeaderParam(hd.rest, "Origin", "units", "inch");
    }
    return 1;
}

// Photometry, parts, depth, line size and converter, from the bit depth, compression and
// flags. 1, or -1 with the message recorded.
int choose_output(ReadBmp& op, const BmpArgs& a, bool& mapped) {
    QEngState* st = &op.state;
    const unsigned bits = op.bits;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        return fail(st, msg::input_format, -1, "QEngReadBmp: Unknown bit depth.");
    if ((bits == 1 || bits == 24) && op.compression != 0)
        return fail(st, msg::input_format, -1, "QEngReadBmp: This bit depth cannot be compressed.");
    if ((bits == 4 && op.compression != 0 && op.compression != 2) || (bits == 8 && op.compression != 0 && op.compression != 1))
        return fail(st, msg::input_format, -1, "QEngReadBmp: Invalid compression.");
    const std::uint64_t ww = std::uint64_t(op.win.width);
    QEngHeaderStruct& h = *op.header;
    int photometry = 0;
    unsigned parts = 1, depth = 8;
    std::uint64_t line = ww;
    const bool rle = op.compression != 0;
    mapped = false;
    if (bits == 24 || a.rgb) {
        photometry = QENG_COLOR_SRGB;
        parts = 3;
        line = 3 * ww;
        op.convert = bits == 24 ? Convert::bgr_to_rgb : bits == 8 || rle ? Convert::index_to_rgb : Convert::bits_to_rgb;
    } else {
        const bool grey = grey_ramp(op);
        photometry = grey ? QENG_COLOR_SLUM : QENG_COLOR_BUILD_MAP;
        mapped = !grey;
        if (bits == 8 || (rle && !grey)) {
            op.convert = Convert::copy_bytes;
        } else if (grey || a.nounpack) {
            depth = bits;
            line = (ww * bits + 7) / 8;
            op.convert = rle ? Convert::pack_nibbles : Convert::packed;
        } else {
            op.convert = Convert::unpack;
        }
    }
    op.out_line = line;
    h.photometry = photometry;
    h.imageParts = parts;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op.win.width);
    h.dims[1] = std::uint32_t(op.win.height);
    for (unsigned i = 0; i < parts; ++i) h.bitsPerSample[i] = depth;
    h.bytesPerLine[0] = std::uint32_t(line);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.compression = 0;
    h.minimumChunk = std::uint32_t(line);
    h.preferredChunk = std::uint32_t(line * chunk_lines);
    return 1;
}

// The palette as the header's sRGB colormap. 1, or -1 with the message recorded.
int save_colormap(ReadBmp& op) {
    struct Free {
        void operator()(QEngColormap* cm) const noexcept { cm->free(cm); }
    };
    std::unique_ptr<QEngColormap, Free> cm(QEngAllocColormap());
    std::int32_t values[256 * 3];
    for (unsigned i = 0; i < 3 * op.palette_count; ++i) values[i] = op.palette[i];
    if (!cm || QEngSetColormapData(cm.get(), int(op.palette_count), 3, nullptr, "sRGB", values, 1) != 1 ||
        QEngSaveColormap(op.header.get(), cm.get()) != 1)
        return fail(&op.state, msg::allocation, -1, "QEngReadBmp: Can't save the colormap.");
    return 1;
}

int read_bmp_init(QEngArgv argv, QEngState** state) {
    ReadBmp* op = start_op<ReadBmp>(state, who);
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    BmpArgs a;
    const int parsed = opkit::parse_args(
        argv, readbmp_args,
        {{&a.has_name, &a.name}, {&a.has_fd, &a.fd}, {&a.has_fid, &a.fid}, {&a.rgb}, {&a.has_win, &a.win},
         {&a.has_fwin, &a.fwin}, {&a.ignore_reserved}, {&a.verify_reserved}, {&a.incore}, {&a.noflip},
         {&a.debug}, {&a.nounpack}});
    engine_ptr<char> own_name{a.name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadBmp:  Error parsing arguments.");
    op->debug = a.debug != 0;
    op->noflip = a.noflip != 0;
    QEHdrMethods m{};
    QEngHeaderStruct* made = nullptr;
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1 || QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::allocation, -1, "QEngReadBmp:  Error creating output headers.");
    op->header.reset(made);

    StreamArgs s;
    s.filename = a.has_name ? a.name : nullptr;
    s.has_fid = a.has_fid != 0;
    s.fid = a.fid;
    s.has_fd = a.has_fd != 0;
    s.fd = a.fd;
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, "QEngReadBmp: Can't open input file."); rc != 1) return rc;
    if (read_headers(*op, a) != 1) return -1;

    // Seeking needs a stream that can; run-length rows have no fixed place.
    op->incore = a.incore != 0 || op->compression != 0 || op->in.get()->seek(op->in.get(), 0, QENG_SEEK_CUR) < 0;
    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": QEngReadBmp: ";
    if (op->width > INT32_MAX || op->height > INT32_MAX)
        return fail(st, msg::input_format, -1, "QEngReadBmp: The bitmap is too large (%ux%u).", op->width, op->height);
    auto w = resolve_window(st, prefix.c_str(), a.has_win, a.win, a.has_fwin, a.fwin, int(op->width), int(op->height));
    if (!w) return -1;
    op->win = w->win;
    if (op->debug)
        std::fprintf(stderr, "QEngReadBmp: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);

    bool mapped = false;
    if (choose_output(*op, a, mapped) != 1) return -1;
    if (mapped && save_colormap(*op) != 1) return -1;

    const std::uint64_t row_pixels_bytes = op->compression != 0 ? op->width : (std::uint64_t(op->width) * op->bits + 7) / 8;
    op->file_row = (row_pixels_bytes + 3) / 4 * 4;
    const std::uint64_t wh = op->win.height > 0 ? std::uint64_t(op->win.height) : 0;
    const auto out_bytes = checked_size(op->out_line, chunk_lines, 0, max_chunk_bytes);
    const auto store_bytes = checked_size(op->file_row, op->incore && !op->noflip ? wh : 1);
    if (!out_bytes || *out_bytes == 0 || wh == 0) return fail(st, msg::allocation, -1, "QEngReadBmp: Can't allocate output buffer.");
    if (!store_bytes) return fail(st, msg::allocation, -1, "QEngReadBmp: Can't allocate internal buffers.");
    op->out.assign(*out_bytes, 0);
    if (op->incore && !op->noflip)
        op->store.reset(new unsigned char[*store_bytes]);
    else if (op->incore)
        op->row.reset(new unsigned char[op->file_row]);
    else
        op->row.reset(new unsigned char[block_rows_of(op->file_row, wh) * op->file_row]);
    if (op->debug) std::fprintf(stderr, "QEngReadBmp: Seeking %s\n", op->incore ? "No" : "Yes");
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    op->state.processPoint = read_bmp_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadBmp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_bmp_init(argv, made); });
}

namespace {
const char* const readbmp_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readbmp_descriptor = opkit::Describe("readbmp", "QEngReadBmp", QEngReadBmp)
                                            .args(readbmp_args)
                                            .inputs(0)
                                            .about("reads MicroSoft BMP format images", nullptr)
                                            .categories(readbmp_categories);

}  // namespace imgforge::io
