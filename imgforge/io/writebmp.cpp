// The writebmp operation: writes an image stream, or a window of it, as a Windows bitmap
// (40-byte information header) or an OS/2 one ("ostwo:"): grey of 1, 4 or 8 bits with a
// display-grey palette, 8-bit RGB as 24-bit pixels, and palette images as 1-, 4- or 8-bit
// indices (or RGB with "rgb:"), 4- and 8-bit rows optionally run-length coded. Exports the
// init point QEngWriteBmp.
//
// The file stores rows bottom-up. On a seekable stream at its start the header goes out
// at init and the rows are written at their final places as they arrive, gathered into
// blocks of adjacent rows; the sizes are filled in at the end. Run-length coding, a stream that cannot seek or is past its start, and
// "incore:" keep every row in memory until the window's last row, then write the file.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/colour/colormap.h"
#include "codecs/interleave.h"
#include "core/opkit.h"
#include "io/display_grey.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_bmp.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_layout.h"

namespace imgforge::io {
namespace {

enum class Source { grey, rgb, mapped, mapped_rgb };

struct WriteBmp : OpRecord {
    Stream out;
    bool debug = false;
    bool os2 = false;
    bool rle = false;       // run-length code the rows
    bool seeking = false;
    bool noflip = false;
    Source source = Source::grey;
    unsigned in_bits = 8;   // bits of an input grey sample
    std::uint64_t width = 0, height = 0;
    std::uint64_t part_bytes[3] = {};
    QEngWin win{};
    unsigned bits = 8;      // bits per file pixel, B
    unsigned palette_size = 0;  // P
    unsigned colours = 0;       // N
    std::array<unsigned char, 256 * 3> palette{};  // red, green, blue
    std::vector<std::int32_t> map;  // colormap entries (mapped_rgb), 3 a pixel
    unsigned map_entries = 0;
    std::uint64_t data_offset = 0;
    std::uint64_t data_bytes = 0;   // D
    std::uint64_t lines_seen = 0;
    std::uint64_t rows_done = 0;
    std::uint64_t row_stride = 0;   // an uncompressed file row
    std::vector<unsigned char> pixels;  // the window's pixels, one byte each (packed input unpacked)
    std::vector<unsigned char> row;     // the row being built
    std::vector<std::vector<unsigned char>> store;  // in-memory mode: file row -> bytes
    // Seeking mode: rows of adjacent file rows, in file order. Only rows built in it are
    // written, so it is not cleared.
    std::unique_ptr<unsigned char[]> block;
    std::uint64_t block_rows = 0;      // rows the block holds
    std::uint64_t pending = 0;         // rows in it not yet written
    std::uint64_t pending_first = 0;   // file row of the first row that arrived in it
    bool finished = false;
};

// The header and palette with pixel data of data_bytes bytes.
std::vector<unsigned char> file_header(const WriteBmp& op) {
    const unsigned entry = op.os2 ? 3 : 4;
    const std::uint64_t offset = op.data_offset;
    std::vector<unsigned char> h(offset, 0);
    h[0] = 'B';
    h[1] = 'M';
    store_le32(&h[2], std::uint32_t(offset + op.data_bytes));
    store_le32(&h[10], std::uint32_t(offset));
    if (op.os2) {
        store_le32(&h[14], 12);
        store_le16(&h[18], std::uint16_t(op.win.width));
        store_le16(&h[20], std::uint16_t(op.win.height));
        store_le16(&h[22], 1);
        store_le16(&h[24], std::uint16_t(op.bits));
    } else {
        store_le32(&h[14], 40);
        store_le32(&h[18], std::uint32_t(op.win.width));
        store_le32(&h[22], std::uint32_t(op.win.height));
        store_le16(&h[26], 1);
        store_le16(&h[28], std::uint16_t(op.bits));
        store_le32(&h[30], op.rle ? (op.bits == 8 ? 1 : 2) : 0);
        store_le32(&h[34], std::uint32_t(op.data_bytes));
        store_le32(&h[46], op.palette_size);
        store_le32(&h[50], op.colours);
    }
    unsigned char* p = h.data() + (op.os2 ? 26 : 54);
    for (unsigned i = 0; i < op.colours; ++i, p += entry) {
        p[0] = op.palette[3 * i + 2];
        p[1] = op.palette[3 * i + 1];
        p[2] = op.palette[3 * i];
    }
    return h;
}

bool write_all(WriteBmp& op, const unsigned char* p, std::uint64_t n) {
    while (n > 0) {
        const int step = int(std::min<std::uint64_t>(n, 1 << 20));
        if (QEngIOWriteBytes(op.out.get(), p, step) != step) return false;
        p += step;
        n -= std::uint64_t(step);
    }
    return true;
}

bool seek_to(WriteBmp& op, std::uint64_t at) {
    return at <= std::uint64_t(INTPTR_MAX) && op.out.get()->seek(op.out.get(), intptr_t(at), QENG_SEEK_SET) >= 0;
}

// The end code of a coded row: end of bitmap for the row last in the file.
void end_code(WriteBmp& op, std::vector<unsigned char>& r, std::uint64_t received) {
    const bool last_in_file = op.noflip ? received + 1 == std::uint64_t(op.win.height) : received == 0;
    r.push_back(0);
    r.push_back(last_in_file ? 1 : 0);
}

// RLE8: runs of equal pixels; a literal stops before a pixel that starts a run.
void code_rle8(const unsigned char* p, std::uint64_t n, std::vector<unsigned char>& r) {
    while (n > 0) {
        const std::uint64_t lim = std::min<std::uint64_t>(n, 255);
        std::uint64_t count = 1;
        while (count < lim && p[count] == p[0]) ++count;
        if (count >= 2) {
            r.insert(r.end(), {static_cast<unsigned char>(count), p[0]});
        } else {
            std::uint64_t l = 1;
            while (l < lim && p[l] != p[l - 1]) ++l;
            if (l < lim) --l;  // p[l] equals p[l - 1]: the two start the next run
            count = l;
            if (l == 1) {
                r.insert(r.end(), {1, p[0]});
            } else if (l == 2) {
                r.insert(r.end(), {1, p[0], 1, p[1]});
            } else {
                r.insert(r.end(), {0, static_cast<unsigned char>(l)});
                r.insert(r.end(), p, p + l);
                if (l & 1) r.push_back(0);
            }
        }
        p += count;
        n -= count;
    }
}

// RLE4: a run repeats a pair of nibbles; a literal stops two pixels before a pixel that
// equals the one two places back (those two start the next run).
void code_rle4(const unsigned char* p, std::uint64_t n, std::vector<unsigned char>& r) {
    const auto pair = [&](std::uint64_t at, std::uint64_t left) {
        return static_cast<unsigned char>((p[at] & 15) << 4 | (left > 1 ? p[at + 1] & 15 : 0));
    };
    while (n > 0) {
        const std::uint64_t lim = std::min<std::uint64_t>(n, 255);
        std::uint64_t run = std::min<std::uint64_t>(lim, 2);
        while (run < lim && p[run] == p[run - 2]) ++run;
        std::uint64_t count = run;
        if (run > 2) {
            r.insert(r.end(), {static_cast<unsigned char>(run), pair(0, run)});
        } else {
            std::uint64_t l = lim;
            for (std::uint64_t k = 2; k < lim; ++k)
                if (p[k] == p[k - 2]) {
                    l = k - 2;
                    break;
                }
            count = l;
            if (l <= 2) {
                r.insert(r.end(), {static_cast<unsigned char>(l), pair(0, l)});
            } else {
                r.insert(r.end(), {0, static_cast<unsigned char>(l)});
                const std::uint64_t bytes = (l + 1) / 2;
                for (std::uint64_t b = 0; b < bytes; ++b) r.push_back(pair(2 * b, l - 2 * b));
                if (bytes & 1) r.push_back(0);
            }
        }
        p += count;
        n -= count;
    }
}

// One file row from the input line: its pixels gathered, then packed into dst (row_stride
// bytes, the pad zeroed) or coded into op.row. The row's bytes and their count.
std::pair<const unsigned char*, std::uint64_t> build_row(WriteBmp& op, const unsigned char* line,
                                                         std::uint64_t received, unsigned char* dst) {
    const std::uint64_t x = std::uint64_t(op.win.x), ww = std::uint64_t(op.win.width);
    std::uint64_t used = 0;
    if (op.bits == 24) {
        used = ww * 3;
        unsigned char* o = dst;
        if (op.source == Source::rgb) {
            // The red, green and blue lines interleaved in the file's order, blue first.
            const std::size_t planes[3] = {std::size_t(op.part_bytes[0] + op.part_bytes[1]), std::size_t(op.part_bytes[0]), 0};
            interleave_to_pixel(line + x, planes, 3, std::size_t(ww), 8, o, std::size_t(used));
        } else {
            // An index past the colormap has no colour: black.
            for (std::uint64_t k = 0; k < ww; ++k, o += 3) {
                const unsigned i = line[x + k];
                const std::int32_t* e = i < op.map_entries ? &op.map[3 * i] : nullptr;
                for (int c = 0; c < 3; ++c) o[2 - c] = static_cast<unsigned char>(e ? e[c] : 0);
            }
        }
    } else {
        const unsigned char* px = line + x;
        if (op.source == Source::grey && op.in_bits < 8) {
            // Grey of 1 or 4 bits: one byte a pixel, leftmost first.
            const unsigned b = op.in_bits, mask = (1u << b) - 1;
            for (std::uint64_t k = 0; k < ww; ++k) {
                const std::uint64_t bit = (x + k) * b;
                op.pixels[k] = static_cast<unsigned char>((line[bit / 8] >> (8 - b - bit % 8)) & mask);
            }
            px = op.pixels.data();
        }
        if (op.rle) {
            std::vector<unsigned char>& r = op.row;
            r.clear();
            if (op.bits == 8)
                code_rle8(px, ww, r);
            else
                code_rle4(px, ww, r);
            end_code(op, r, received);
            return {r.data(), r.size()};
        }
        if (op.bits == 8) {
            std::memcpy(dst, px, ww);
            used = ww;
        } else {
            const unsigned b = op.bits, per = 8 / b, mask = (1u << b) - 1;
            used = (ww * b + 7) / 8;
            std::memset(dst, 0, used);
            for (std::uint64_t k = 0; k < ww; ++k)
                dst[k / per] |= static_cast<unsigned char>((px[k] & mask) << (8 - b - (k % per) * b));
        }
    }
    std::memset(dst + used, 0, op.row_stride - used);
    return {dst, op.row_stride};
}

// Seeking mode gathers the rows of adjacent file rows and writes them with one seek: rows
// arrive top first, so their file rows count down and each goes before the last.
std::uint64_t block_slot(const WriteBmp& op, std::uint64_t k) { return op.noflip ? k : op.block_rows - 1 - k; }

int write_block(WriteBmp& op) {
    const std::uint64_t n = op.pending;
    op.pending = 0;
    if (n == 0) return 1;
    const std::uint64_t first_row = op.noflip ? op.pending_first : op.pending_first + 1 - n;
    const unsigned char* from = op.block.get() + block_slot(op, op.noflip ? 0 : n - 1) * op.row_stride;
    if (!seek_to(op, op.data_offset + first_row * op.row_stride))
        return fail(&op.state, msg::io, 0, "QEngWriteBmp: Error seeking in file.");
    if (!write_all(op, from, n * op.row_stride)) return fail(&op.state, msg::io, 0, "QEngWriteBmp: Error writing file.");
    return 1;
}

int finish_file(WriteBmp& op) {
    QEngState* st = &op.state;
    op.finished = true;
    if (op.debug) std::fputs("QEngWriteBmp: Entered finish routine\n", stderr);
    // Coded rows can pass the uncompressed size the header's 32-bit fields were checked for.
    if (op.data_offset + op.data_bytes > UINT32_MAX)
        return fail(st, msg::io, -1, "QEngWriteBmp: The file passes 4 GiB.");
    if (!op.seeking) {
        // The header and the stored rows go out gathered into writes of a mebibyte: a
        // write a row costs more than the rows' bytes.
        std::vector<unsigned char> out = file_header(op);
        constexpr std::size_t gather = 1 << 20;
        out.reserve(std::max(out.size(), gather));
        for (auto& r : op.store) {
            if (out.size() + r.size() > gather) {
                if (!write_all(op, out.data(), out.size())) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
                out.clear();
            }
            if (r.size() >= gather) {
                if (!write_all(op, r.data(), r.size())) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
            } else {
                out.insert(out.end(), r.begin(), r.end());
            }
            std::vector<unsigned char>().swap(r);
        }
        if (!write_all(op, out.data(), out.size())) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
        op.store.clear();
        return 1;
    }
    if (write_block(op) != 1) return -1;
    unsigned char v[4];
    store_le32(v, std::uint32_t(op.data_offset + op.data_bytes));
    if (!seek_to(op, 2)) return fail(st, msg::io, -1, "QEngWriteBmp: Error seeking in file.");
    if (!write_all(op, v, 4)) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
    if (!op.os2) {
        store_le32(v, std::uint32_t(op.data_bytes));
        if (!seek_to(op, 34)) return fail(st, msg::io, -1, "QEngWriteBmp: Error seeking in file.");
        if (!write_all(op, v, 4)) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
    }
    return 1;
}

int write_bmp_process(QEngState* st) {
    auto& op = record_of<WriteBmp>(st);
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0 || op.finished) return 1;
    const std::uint64_t stride = std::uint64_t(std::max(in.bytes, 0)) / std::uint64_t(in.lines);
    const std::uint64_t need = op.part_bytes[0] + op.part_bytes[1] + op.part_bytes[2];
    if (in.data == nullptr || stride < need) return fail(st, msg::chunks, 0, "QEngWriteBmp:  Error getting input chunk.");
    const std::uint64_t y = std::uint64_t(op.win.y), wh = std::uint64_t(op.win.height);
    for (int l = 0; l < in.lines && !op.finished; ++l) {
        const std::uint64_t index = op.lines_seen++;
        if (index < y || index >= y + wh) continue;
        const std::uint64_t received = index - y;
        const std::uint64_t file_row = op.noflip ? received : wh - 1 - received;
        unsigned char* dst = op.seeking ? op.block.get() + block_slot(op, op.pending) * op.row_stride : op.row.data();
        const auto [bytes, length] = build_row(op, in.data + std::uint64_t(l) * stride, received, dst);
        if (op.seeking) {
            if (op.pending == 0) op.pending_first = file_row;
            if (++op.pending == op.block_rows && write_block(op) != 1) return 0;
        } else {
            op.store[file_row].assign(bytes, bytes + length);
        }
        op.data_bytes += length;
        if (++op.rows_done == wh) return finish_file(op);
    }
    return 1;
}

int write_bmp_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteBmp>(st);
    int rc = 1;
    if (op.debug) std::fputs("QEngWriteBmp: Entered End process\n", stderr);
    // A stream that stopped before the window's last row leaves the file unfinished: say so
    // rather than report a whole file. The rows written stay.
    if (op.state.processPoint == write_bmp_process && !op.finished) {
        if (op.seeking) (void)write_block(op);
        print_error(msg::io, "QEngWriteBmp: The image ended after %llu of %d rows; the file is incomplete.\n",
                    static_cast<unsigned long long>(op.rows_done), op.win.height);
        rc = 0;
    }
    if (!op.out.close() && rc == 1) {
        print_error(msg::io, "QEngWriteBmp: Error closing the output file.\n");
        rc = 0;
    }
    op.~WriteBmp();
    QEngFreeState(st);
    return rc;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules writebmp_shape =
    opkit::InputRules().dimensions_text("QEngWriteBmp: Expected two-dimensional image.", {true, false, 0x7fffffffu});

const char* const writebmp_args[] = {"filename:s", "fd:i",   "window:wi", "fwindow:wf", "ostwo:", "compress:",
                                     "rgb:",       "debug:", "noflip:",   "incore:",    "input:h", nullptr};
// The init point takes a Win32 file handle too, which the descriptor does not list.
const char* const writebmp_init_args[] = {"filename:s", "fd:i",   "window:wi", "fwindow:wf", "ostwo:",  "compress:",
                                          "rgb:",       "debug:", "noflip:",   "incore:",    "input:h", "fid:i",
                                          nullptr};

// The pixel format by input photometry: B, N, the palette. 1, or -1 with the message.
int choose_format(WriteBmp& op, QEngHeaderStruct* in, bool rgb_wanted) {
    QEngState* st = &op.state;
    const unsigned bits = in->bitsPerSample[0];
    switch (in->photometry) {
    case QENG_COLOR_GRAY_LINEAR: {
        if (in->imageParts != 1 || (bits != 1 && bits != 4 && bits != 8))
            return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must be 1, 4, or 8 bits/pixel when grayscale.");
        op.source = Source::grey;
        op.in_bits = bits;
        op.bits = bits;
        op.colours = 1u << bits;
        for (unsigned i = 0; i < op.colours; ++i)
            std::fill_n(&op.palette[3 * i], 3, display_grey[i * 255 / (op.colours - 1)]);
        op.part_bytes[0] = (op.width * bits + 7) / 8;
        return 1;
    }
    case QENG_COLOR_SRGB:
        if (in->imageParts != 3 || in->bitsPerSample[0] != 8 || in->bitsPerSample[1] != 8 || in->bitsPerSample[2] != 8)
            return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must be 8 bits/pixel/seperation when rgb.");
        op.source = Source::rgb;
        op.bits = 24;
        for (int k = 0; k < 3; ++k) op.part_bytes[k] = in->bytesPerLine[k] != 0 ? in->bytesPerLine[k] : op.width;
        return 1;
    case QENG_COLOR_BUILD_MAP: {
        if (in->imageParts != 1 || bits != 8)
            return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must be 8 bits/pixel when mapped.");
        QEngColormap* cm = nullptr;
        const int loaded = colour::load_colormap(in, &cm);
        if (loaded < 0) return fail(st, msg::allocation, 0, "QEngWriteBmp: Can't get colormap table.");
        struct Free {
            void operator()(QEngColormap* p) const noexcept { p->free(p); }
        };
        std::unique_ptr<QEngColormap, Free> owner(cm);
        if (loaded != 1 || cm == nullptr || cm->entries < 1 || cm->channels < 1)
            return fail(st, msg::processing, -1, "QEngWriteBmp: Can't get colormap table.");
        if (QEngGetColormapPhotometry(in) != QENG_COLOR_SRGB)
            return fail(st, msg::input_format, -1, "QEngWriteBmp: Colormap must be in sRGB.");
        // An 8-bit palette holds 256 entries.
        if (cm->entries > 256)
            return fail(st, msg::input_format, -1, "QEngWriteBmp: A colormap of %d entries does not fit a bitmap palette.",
                        cm->entries);
        const unsigned n = unsigned(cm->entries);
        std::int32_t v[QENG_HDR_MAX_PARTS] = {};
        op.map.assign(3 * std::size_t(n), 0);
        for (unsigned i = 0; i < n; ++i) {
            if (QEngGetColormapValue(cm, int(i), v) != 1) break;
            for (int k = 0; k < 3; ++k) {
                // The entry's low bytes are written, as the file stores one byte a component.
                const std::int32_t c = v[k < cm->channels ? k : 0];
                op.map[3 * i + unsigned(k)] = c & 0xFF;
                op.palette[3 * i + unsigned(k)] = static_cast<unsigned char>(c & 0xFF);
            }
        }
        op.map_entries = n;
        op.part_bytes[0] = op.width;
        if (rgb_wanted) {
            op.source = Source::mapped_rgb;
            op.bits = 24;
            return 1;
        }
        op.source = Source::mapped;
        op.colours = n;
        op.bits = n <= 2 ? 1 : n <= 16 ? 4 : 8;
        return 1;
    }
    default:
        return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must be grayscale, sRGB, or buildmap.");
    }
}

int write_bmp_init(QEngArgv argv, QEngState** state) {
    WriteBmp* op = start_op<WriteBmp>(state, "QEngWriteBmp");
    if (op == nullptr) return 0;
    op->state.endPoint = write_bmp_end;
    QEngState* st = &op->state;
    int has_name = 0, has_fd = 0, has_win = 0, has_fwin = 0, ostwo = 0, compress = 0, rgb = 0, debug = 0;
    int noflip = 0, incore = 0, has_input = 0, has_fid = 0;
    char* name = nullptr;
    int fd = -1, fid = -1;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
    const int parsed = opkit::parse_args(
        argv, writebmp_init_args,
        {{&has_name, &name}, {&has_fd, &fd}, {&has_win, &win}, {&has_fwin, &fwin}, {&ostwo}, {&compress}, {&rgb},
         {&debug}, {&noflip}, {&incore}, {&has_input, &input}, {&has_fid, &fid}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWriteBmp:  Error parsing arguments.");
    op->debug = debug != 0;
    op->noflip = noflip != 0;
    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr || list[0] == nullptr) return fail(st, msg::headers, -1, "QEngWriteBmp:  Requires input headers.");
    int count = 0;
    while (count <= QENG_HDR_MAX_PARTS && list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngWriteBmp:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = list[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, writebmp_shape, seen); r != 1) return r;
    // One part laid out by pixels is laid out as by scanlines.
    const std::uint64_t parts = std::uint64_t(in->imageParts) + in->maskParts + in->extraParts;
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && !(in->interleave == QENG_INTERLEAVE_PIXEL && parts == 1))
        return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must scanline interleaved.");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "QEngWriteBmp: Input image must be uncompressed.");
    op->use_input_chunk();
    if (ostwo) compress = 0;
    op->os2 = ostwo != 0;
    op->width = in->dims[0];
    op->height = in->dims[1];
    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": QEngWriteBmp: ";
    auto w = resolve_window(st, prefix.c_str(), has_win, win, has_fwin, fwin, int(op->width), int(op->height));
    if (!w) return -1;
    op->win = w->win;
    if (op->debug)
        std::fprintf(stderr, "QEngWriteBmp: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);
    if (op->win.width <= 0 || op->win.height <= 0)
        return fail(st, msg::arguments, -1, "QEngWriteBmp: The window holds no pixels.");
    // The OS/2 header holds the size in 16 bits.
    if (op->os2 && (op->win.width > 65535 || op->win.height > 65535))
        return fail(st, msg::input_format, -1, "QEngWriteBmp: An OS/2 bitmap holds at most 65535 x 65535 pixels (%dx%d).",
                    op->win.width, op->win.height);
    if (choose_format(*op, in, rgb != 0) != 1) return -1;
    // The input lines must hold the pixels they are read for.
    for (int k = 0; k < (op->source == Source::rgb ? 3 : 1); ++k)
        if (in->bytesPerLine[k] != 0 && in->bytesPerLine[k] < op->part_bytes[k])
            return fail(st, msg::input_format, -1, "QEngWriteBmp: %u bytes a scanline cannot hold %llu pixels.",
                        in->bytesPerLine[k], static_cast<unsigned long long>(op->width));
    // 24-bit rows are never coded; 1-bit rows are not either, but "compress:" still keeps
    // them in memory.
    if (op->bits == 24) compress = 0;
    op->rle = compress != 0 && (op->bits == 4 || op->bits == 8);
    op->palette_size = op->bits == 24 ? 0 : 1u << op->bits;
    op->data_offset = (op->os2 ? 26 : 54) + std::uint64_t(op->os2 ? 3 : 4) * op->palette_size;
    const std::uint64_t ww = std::uint64_t(op->win.width);
    op->row_stride = ((ww * op->bits + 7) / 8 + 3) / 4 * 4;
    // The worst coded row: two bytes a pixel and the end code.
    const auto row_bytes = checked_size(std::max(op->row_stride, 2 * ww + 2), 1);
    const auto file_bytes = checked_size(op->row_stride, std::uint64_t(op->win.height), op->data_offset, UINT32_MAX);
    if (!row_bytes || !file_bytes) return fail(st, msg::allocation, -1, "QEngWriteBmp: Can't allocate temporary buffers.");
    op->row.resize(*row_bytes);
    op->pixels.assign(ww, 0);
    if (op->debug) std::fprintf(stderr, "QEngWriteBmp: nColors: %u\nQEngWriteBmp: nBits: %u\n", op->colours, op->bits);

    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fid = has_fid != 0;
    s.fid = fid;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "QEngWriteBmp: Can't open output file."); rc != 1) return rc;
    // Only a seekable stream at its start can take the header now and rows at their places.
    op->seeking = !incore && !compress && op->out.get()->seek(op->out.get(), 0, QENG_SEEK_CUR) == 0;
    if (op->seeking) {
        op->block_rows = std::max<std::uint64_t>(1, std::min<std::uint64_t>((1 << 20) / op->row_stride, op->win.height));
        op->block.reset(new unsigned char[op->block_rows * op->row_stride]);
        const std::vector<unsigned char> h = file_header(*op);
        if (!write_all(*op, h.data(), h.size())) return fail(st, msg::io, -1, "QEngWriteBmp: Error writing file.");
    } else {
        op->store.resize(std::size_t(op->win.height));
    }
    if (op->debug) std::fprintf(stderr, "QEngWriteBmp: Seeking %s\n", op->seeking ? "Yes" : "No");
    op->state.processPoint = write_bmp_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteBmp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_bmp_init(argv, made); });
}

namespace {
const char* const writebmp_spaces[] = {"sRGB", "gray", "map", "buildmap.sRGB", nullptr};
const int writebmp_depths[] = {1, 4, 8, -1};
const char* const writebmp_categories[] = {"writers", nullptr};
}  // namespace

extern const QEngFuncDesc writebmp_descriptor = opkit::Describe("writebmp", "QEngWriteBmp", QEngWriteBmp)
                                             .args(writebmp_args)
                                             .color_spaces(writebmp_spaces)
                                             .bit_depths(writebmp_depths)
                                             .outputs(0)
                                             .synchronous(false)
                                             .interleaves(QENG_DESC_SCANLINE)
                                             .about("writes MicroSoft BMP format images", nullptr)
                                             .categories(writebmp_categories);

}  // namespace imgforge::io
