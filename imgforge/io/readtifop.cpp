// The readtifop operation: reads one directory of a TIFF file through libtiff and produces
// an image stream, optionally cropped to a window. Exports the init point QEngReadTifOp.
//
// Strips are decoded whole (TIFFReadEncodedStrip) and tiles a band of tile rows at a time
// (TIFFReadTile), per plane, so a compressed strip or tile is decoded once however the
// window and chunks fall. Each output line is then cut out of its file row bit by bit,
// palette samples of 1 and 4 bits are unpacked to bytes, CIELab a* and b* are moved from
// signed to offset form, and white-is-zero or fax-coded bilevel data are complemented so
// the engine always sees black as 0.
#include <strings.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "core/opkit.h"
#include "core/rows.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"

namespace imgforge::io {
namespace {

constexpr int default_lines = 32;

struct TiffClose {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffClose>;

// What libtiff said on this handle: its first error or warning since the last clear. A
// decoder that meets bad code words or a cut strip warns and still returns the rows it
// made up, so the reader checks the log after each strip or tile.
struct TiffLog {
    std::string first;
    bool said = false;
    void clear() {
        first.clear();
        said = false;
    }
};

int log_tiff(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* log = static_cast<TiffLog*>(user);
    if (!log->said) {
        char text[256];
        std::vsnprintf(text, sizeof text, fmt, ap);
        log->first = module != nullptr ? std::string(module) + ": " + text : std::string(text);
        log->said = true;
    }
    return 1;  // handled: nothing goes to the process-wide handlers
}

// Opens through libtiff with handlers that write into log.
TIFF* open_logged(const char* name, int fd, TiffLog& log) {
    TIFFOpenOptions* o = TIFFOpenOptionsAlloc();
    if (o == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(o, log_tiff, &log);
    TIFFOpenOptionsSetWarningHandlerExtR(o, log_tiff, &log);
    TIFF* t = name != nullptr ? TIFFOpenExt(name, "r", o) : TIFFFdOpenExt(fd, "TIFF-FD", "r", o);
    TIFFOpenOptionsFree(o);
    return t;
}

// The decoded rows of one plane that the current strip or band of tiles holds.
struct PlaneCache {
    std::vector<unsigned char> data;
    std::int64_t first_row = -1;  // file row of the cache's first row, -1 when empty
    std::uint32_t rows = 0;
    std::uint64_t row_bytes = 0;  // bytes of one cached row
};

struct ReadTif : OpRecord {
    std::unique_ptr<TiffLog> log = std::make_unique<TiffLog>();  // outlives tif
    TiffPtr tif;
    HeaderPtr header;
    QEngWin win{};
    std::uint32_t width = 0, length = 0;
    std::uint16_t bits = 0, out_bits = 0, samples = 1, extra = 0;
    std::uint32_t planes = 1;          // 1 contiguous, else samples
    std::uint32_t plane_samples = 1;   // samples in one plane's row
    bool tiled = false, compressed = false, unpack = false, invert = false;
    bool lab_flip = false;
    std::uint32_t unit = 1;            // rows per strip or tile length
    std::uint32_t tile_width = 0;
    std::uint64_t scanline_bytes = 0;  // of one plane's file row
    std::uint64_t part_bytes[QENG_HDR_MAX_PARTS] = {};  // output bytes of each plane's line
    std::uint64_t line_bytes = 0;
    std::uint64_t lines_per_chunk = default_lines;
    std::uint64_t delivered = 0;
    std::vector<PlaneCache> cache;
    std::vector<unsigned char> tile;
    // The chunk's lines; not zeroed, as every byte of a delivered line is written.
    std::unique_ptr<unsigned char[]> buffer;
    std::uint64_t buffer_size = 0;
    bool direct = false;  // whole file rows of one plane: strips decode into the chunk
    bool ended = false;
};

// Fills plane p's cache with the strip or tile band holding file row `row`.
bool load_rows(ReadTif& op, std::uint32_t p, std::uint32_t row) {
    PlaneCache& c = op.cache[p];
    if (c.first_row >= 0 && row >= c.first_row && row < c.first_row + c.rows) return true;
    TIFF* t = op.tif.get();
    // Allocated on first use, so that an init only reads tags.
    // A tile may reach far below the image: only the image's rows of it are held and decoded.
    const std::uint32_t band = std::min(op.unit, op.length);
    if (c.data.empty()) c.data.resize(std::size_t(c.row_bytes * band));
    if (op.tiled && op.tile.empty()) op.tile.resize(std::size_t(std::uint64_t(TIFFTileRowSize64(t)) * band));
    const std::uint32_t first = row - row % op.unit;
    const std::uint32_t rows = std::min(op.unit, op.length - first);
    c.first_row = -1;
    if (!op.tiled) {
        const std::uint32_t strip = TIFFComputeStrip(t, row, static_cast<std::uint16_t>(p));
        const tmsize_t want = static_cast<tmsize_t>(rows * op.scanline_bytes);
        op.log->clear();
        if (TIFFReadEncodedStrip(t, strip, c.data.data(), want) < want || op.log->said) return false;
    } else {
        // The band holds the tile columns over the window, side by side; tile rows are
        // whole bytes since TIFF tile widths are multiples of 16.
        const std::uint64_t tile_row = static_cast<std::uint64_t>(TIFFTileRowSize(t));
        const tmsize_t want = static_cast<tmsize_t>(rows * tile_row);
        const std::uint32_t x0 = std::uint32_t(op.win.x) - std::uint32_t(op.win.x) % op.tile_width;
        std::uint64_t at = 0;
        for (std::uint32_t x = x0; x < std::uint32_t(op.win.x + op.win.width); x += op.tile_width, at += tile_row) {
            const ttile_t tile = TIFFComputeTile(t, x, first, 0, static_cast<std::uint16_t>(p));
            op.log->clear();
            if (TIFFReadEncodedTile(t, tile, op.tile.data(), want) < want || op.log->said) return false;
            for (std::uint32_t r = 0; r < rows; ++r)
                std::memcpy(c.data.data() + r * c.row_bytes + at, op.tile.data() + r * tile_row, tile_row);
        }
    }
    c.first_row = first;
    c.rows = rows;
    return true;
}

// Unpacks n palette indices of `bits` (1 or 4) from bit `from` of src, one per byte.
void unpack_row(const unsigned char* src, std::uint64_t from, unsigned bits, unsigned char* dst, std::uint64_t n) {
    const unsigned mask = (1u << bits) - 1;
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t bit = from + i * bits;
        dst[i] = static_cast<unsigned char>((src[bit >> 3] >> (8 - bits - (bit & 7))) & mask);
    }
}

// One output line: the window's bits of file row `row` of every plane.
bool fill_line(ReadTif& op, std::uint32_t row, unsigned char* out) {
    std::uint64_t at = 0;
    for (std::uint32_t p = 0; p < op.planes; ++p) {
        if (!load_rows(op, p, row)) return false;
        const PlaneCache& c = op.cache[p];
        const unsigned char* src = c.data.data() + (row - std::uint32_t(c.first_row)) * c.row_bytes;
        std::uint64_t x = std::uint64_t(op.win.x);
        if (op.tiled) x %= op.tile_width;
        const std::uint64_t px_bits = std::uint64_t(op.bits) * op.plane_samples;
        unsigned char* dst = out + at;
        const std::uint64_t from = x * px_bits;
        if (op.invert && !op.unpack && !op.lab_flip && from % 8 == 0) {
            // the common bilevel case in one pass: complemented bytes, pad bits 0
            // Only the window's bytes of the file row: the line may be padded past them.
            const unsigned char* s = src + from / 8;
            const std::uint64_t bits = px_bits * std::uint64_t(op.win.width);
            const std::uint64_t n = (bits + 7) / 8;
            for (std::uint64_t i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(~s[i]);
            const std::uint64_t pad = n * 8 - bits;
            if (pad > 0) dst[n - 1] &= static_cast<unsigned char>(0xffu << pad);
            if (n < op.part_bytes[p]) std::memset(dst + n, 0, std::size_t(op.part_bytes[p] - n));
            at += op.part_bytes[p];
            continue;
        }
        if (op.unpack) {
            unpack_row(src, x * px_bits, op.bits, dst, std::uint64_t(op.win.width));
        } else {
            const std::uint64_t nbits = px_bits * std::uint64_t(op.win.width);
            copy_bit_run_to_row(src, x * px_bits, dst, nbits);
            const std::uint64_t used = (nbits + 7) / 8;
            if (used < op.part_bytes[p]) std::memset(dst + used, 0, std::size_t(op.part_bytes[p] - used));
        }
        if (op.lab_flip) {
            if (op.planes == 1)
                flip_lab(dst, std::uint64_t(op.win.width), op.samples, op.bits, 1, 2);
            else if (p == 1 || p == 2)
                flip_lab(dst, std::uint64_t(op.win.width), 1, op.bits, 0, 1);
        }
        if (op.invert && op.part_bytes[p] > 0) {
            for (std::uint64_t i = 0; i < op.part_bytes[p]; ++i) dst[i] = static_cast<unsigned char>(~dst[i]);
            // the pad bits after the last pixel stay 0
            const std::uint64_t used = std::uint64_t(op.out_bits) * op.plane_samples * std::uint64_t(op.win.width);
            const std::uint64_t pad = op.part_bytes[p] * 8 - used;
            if (pad > 0 && pad < 8) dst[op.part_bytes[p] - 1] &= static_cast<unsigned char>(0xffu << pad);
        }
        at += op.part_bytes[p];
    }
    return true;
}

// Decodes the strip of file rows [first, first + rows) straight into the chunk at out:
// complemented where the engine's black is the file's white, pad bits 0 as fill_line
// leaves them.
bool decode_strip_into(ReadTif& op, std::uint32_t first, std::uint32_t rows, unsigned char* out) {
    TIFF* t = op.tif.get();
    const tmsize_t want = static_cast<tmsize_t>(rows * op.line_bytes);
    op.log->clear();
    if (TIFFReadEncodedStrip(t, TIFFComputeStrip(t, first, 0), out, want) < want || op.log->said) return false;
    const std::uint64_t n = op.line_bytes;
    const std::uint64_t pad = n * 8 - std::uint64_t(op.bits) * op.plane_samples * op.width;
    const auto keep = static_cast<unsigned char>(0xffu << pad);
    if (op.invert) {
        const std::uint64_t all = std::uint64_t(want);
        for (std::uint64_t i = 0; i < all; ++i) out[i] = static_cast<unsigned char>(~out[i]);
    }
    if (pad > 0 && pad < 8)
        for (std::uint32_t r = 0; r < rows; ++r) out[r * n + n - 1] &= keep;
    return true;
}

int process_tif(QEngState* st) {
    auto& op = record_of<ReadTif>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    const std::uint64_t total = std::uint64_t(op.win.height);
    if (op.ended || op.delivered >= total) {
        op.ended = true;
        c.flags = QENG_CHUNK_LAST;
        return 1;
    }
    std::uint64_t lines = op.lines_per_chunk;
    if (op.compressed) {
        // Whole strips or tiles: up to the next unit boundary, then whole units.
        const std::uint64_t f = std::uint64_t(op.win.y) + op.delivered;
        const std::uint64_t r = op.unit - f % op.unit;
        lines = lines <= r ? r : r + op.unit * ((lines - r) / op.unit);
    }
    lines = std::min(lines, total - op.delivered);
    const std::uint64_t bytes = lines * op.line_bytes;
    if (op.buffer_size < bytes) {
        op.buffer.reset(new (std::nothrow) unsigned char[std::size_t(bytes)]);
        op.buffer_size = op.buffer ? bytes : 0;
        if (!op.buffer) {
            op.ended = true;
            return fail(st, msg::allocation, 0, "QEngReadTifOp: Can't allocate input buffer.");
        }
    }
    const std::uint64_t top = std::uint64_t(op.win.y) + op.delivered;
    auto lost = [&](std::uint32_t row) {
        op.ended = true;
        c = QEngChunk{};
        if (!op.log->first.empty())
            return fail(st, msg::input_format, 0, "QEngReadTifOp: Data lost in the strip from row %u: %s", row,
                        op.log->first.c_str());
        return fail(st, msg::input_format, 0, "QEngReadTifOp: Error reading TIFF scanline.");
    };
    for (std::uint64_t l = 0; l < lines;) {
        const auto row = static_cast<std::uint32_t>(top + l);
        unsigned char* out = op.buffer.get() + l * op.line_bytes;
        // A strip the chunk holds whole is decoded in place, without the strip cache.
        const std::uint32_t rows = std::min(op.unit, op.length - row);
        if (op.direct && row % op.unit == 0 && l + rows <= lines) {
            if (!decode_strip_into(op, row, rows, out)) return lost(row);
            l += rows;
            continue;
        }
        if (!fill_line(op, row, out)) return lost(row);
        ++l;
    }
    c.data = op.buffer.get();
    c.bytes = static_cast<int>(bytes);
    c.lines = static_cast<int>(lines);
    c.capacity = static_cast<int>(op.buffer_size);
    op.delivered += lines;
    if (op.delivered >= total) {
        c.flags = QENG_CHUNK_LAST;
        op.ended = true;
    }
    return 1;
}

const char* const scan_dirs[] = {"LRTB", "LRTB", "RLTB", "RLBT", "LRBT", "TBLR", "TBRL", "BTRL", "BTLR"};

const char* compression_name(std::uint16_t c) {
    switch (c) {
    case 2: return "ccitt-rle";
    case 3: return "ccitt-fax3";
    case 4: return "ccitt-fax4";
    case 5: return "lzw";
    case 6: return "ojpeg";
    case 7: return "jpeg";
    case 8: return "adobe-deflate";
    case 32766: return "next";
    case 32771: return "ccitt-rlew";
    case 32773: return "packbits";
    case 32809: return "thunderscan";
    case 32946: return "deflate";
    default: return "unknown";
    }
}

bool fax_coded(std::uint16_t c) { return c == 2 || c == 3 || c == 4 || c == 32771; }

const char* const readtifop_args[] = {"filename:s", "fd:i",       "fid:i",   "saveicc:s",  "rawcolor:",
                                      "debug:",     "window:wi",  "fwindow:wf", "dirnum:i", "page:i",
                                      "warnings:",  "chunksize:i", "nounpack:", nullptr};

struct TifArgs {
    int has_name = 0, has_fd = 0, has_fid = 0, has_icc = 0, raw = 0, debug = 0;
    int has_win = 0, has_fwin = 0, has_dir = 0, has_page = 0, warnings = 0, has_chunk = 0, nounpack = 0;
    char* name = nullptr;
    char* icc = nullptr;
    int fd = 0, fid = 0, dir = 0, page = 0, chunk = default_lines;
    QEngWin win{};
    QEngFWin fwin{};
};

// Saves the colormap of a palette file: the high bytes of the ColorMap entries, or the
// 8 x 8 x 4 cube without the tag (which only 8 bits hold).
int save_colormap(QEngState* st, TIFF* t, QEngHeaderStruct& h, unsigned bits) {
    QEngColormap* cm = QEngAllocColormap();
    if (cm == nullptr) return fail(st, msg::allocation, -1, "QEngReadTifOp: Error allocating colormap.");
    struct Free {
        QEngColormap* p;
        ~Free() { p->free(p); }
    } owner{cm};
    std::uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
    const int entries = 1 << bits;
    if (TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) == 1 && r != nullptr && g != nullptr && b != nullptr) {
        std::vector<std::int32_t> v(std::size_t(entries) * 3);
        for (int i = 0; i < entries; ++i) {
            v[std::size_t(i) * 3] = r[i] / 256;
            v[std::size_t(i) * 3 + 1] = g[i] / 256;
            v[std::size_t(i) * 3 + 2] = b[i] / 256;
        }
        if (QEngSetColormapData(cm, entries, 3, nullptr, QEngClr2Str(QENG_COLOR_DEVICE_RGB), v.data(), 1) != 1)
            return fail(st, msg::allocation, -1, "QEngReadTifOp: Error allocating colormap.");
    } else if (bits == 8 && QEngCreateColormapValues(cm, "8-8-4.cmap", 8) < 0) {
        return fail(st, msg::allocation, -1, "QEngReadTifOp: Error allocating colormap.");
    }
    QEngSaveColormap(&h, cm);
    return 1;
}

int read_tif_init(QEngArgv argv, QEngState** state) {
    ReadTif* op = start_op<ReadTif>(state, "QEngReadTifOp");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    TifArgs a;
    const int parsed = opkit::parse_args(
        argv, readtifop_args,
        {{&a.has_name, &a.name}, {&a.has_fd, &a.fd}, {&a.has_fid, &a.fid}, {&a.has_icc, &a.icc},
         {&a.raw}, {&a.debug}, {&a.has_win, &a.win}, {&a.has_fwin, &a.fwin}, {&a.has_dir, &a.dir},
         {&a.has_page, &a.page}, {&a.warnings}, {&a.has_chunk, &a.chunk}, {&a.nounpack}});
    engine_ptr<char> name_owner{a.name}, icc_owner{a.icc};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadTifOp:  Error parsing arguments.");
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1)
        return fail(st, msg::allocation, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr)
        return fail(st, msg::processing, -1, "Error creating header.");
    op->header.reset(made);
    QEngHeaderStruct& h = *made;
    if (!a.has_name && !a.has_fd && !a.has_fid)
        return fail(st, msg::arguments, -1,
                    "QEngReadTifOp: Neither a filename nor a file descriptor was given.");

    // The warning handler is the library's, for the whole process: switched off once.
    if (!a.warnings) {
        static std::once_flag off;
        std::call_once(off, [] { TIFFSetWarningHandler(nullptr); });
    }
    if (a.has_name) {
        op->tif.reset(open_logged(a.name, -1, *op->log));
    } else {
        // TIFFClose closes the descriptor it was given; the caller keeps its own.
        const int fd = dup(a.has_fid && a.fid != 0 ? a.fid : a.fd);
        if (fd >= 0) {
            op->tif.reset(open_logged(nullptr, fd, *op->log));
            if (!op->tif) close(fd);
        }
    }
    if (!op->tif) return fail(st, msg::file_open, -1, "QEngReadTifOp: Can't open input file.");
    TIFF* t = op->tif.get();
    const int wanted = a.has_page ? a.page : a.has_dir ? a.dir : 1;
    // A directory chain that breaks off (a cut file, an offset past the end) counts the
    // directory that cannot be read, so that asking for it fails with the cause rather
    // than the pages after it going missing unnoticed.
    op->log->clear();
    int directories = static_cast<int>(TIFFNumberOfDirectories(t));
    const std::string chain_fault = op->log->first;
    if (op->log->said) ++directories;
    op->log->clear();
    if ((a.has_page || a.has_dir) && (wanted < 1 || TIFFSetDirectory(t, static_cast<tdir_t>(wanted - 1)) != 1)) {
        if (wanted == directories && !chain_fault.empty())
            return fail(st, msg::input_format, -1, "QEngReadTifOp: Directory %d cannot be read: %s", wanted,
                        chain_fault.c_str());
        return fail(st, msg::file_open, -1, "QEngReadTifOp: Unknown image directory.");
    }

    const int page[2] = {static_cast<int>(TIFFCurrentDirectory(t)), directories};
    h.rest = QEHdrSetHeaderInts(h.rest, "Origin", "page", page, 2, 2);
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &op->width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &op->length);
    std::uint16_t v16 = 0;
    if (TIFFGetField(t, TIFFTAG_ORIENTATION, &v16) == 1)
        h.rest = QEHdrSetHeaderParam(h.rest, "Raster", "scanDir", v16 <= 8 ? scan_dirs[v16] : "LRTB");
    if (TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &v16) == 1)
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "units", v16 == 2 ? "inch" : v16 == 3 ? "cm" : "unknown");
    float xres = 0, yres = 0;
    if (TIFFGetField(t, TIFFTAG_XRESOLUTION, &xres) == 1 && xres > 0) {
        const double res = xres;
        const double aspect = TIFFGetField(t, TIFFTAG_YRESOLUTION, &yres) == 1 && yres > 0 ? double(xres) / yres : 1.0;
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "resolution", &res, 1, 1);
        h.rest = QEHdrSetHeaderDoubles(h.rest, "Origin", "aspect", &aspect, 1, 1);
    }
    const char* date = nullptr;
    if (TIFFGetField(t, TIFFTAG_DATETIME, &date) == 1 && date != nullptr && strcasecmp(date, "unknown") != 0) {
        std::string d(date, strnlen(date, 63));
        std::replace(d.begin(), d.end(), ':', ' ');
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "date", d.c_str());
    }
    if (TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &op->bits) != 1)
        op->bits = static_cast<std::uint16_t>(op->width ? std::uint64_t(TIFFScanlineSize64(t)) * 8 / op->width : 0);
    float* wp = nullptr;
    const bool has_wp = TIFFGetField(t, TIFFTAG_WHITEPOINT, &wp) == 1 && wp != nullptr;
    QEngWhitePoint white{};
    bool keep_wp = false;
    if (has_wp) {
        const double xy[2] = {wp[0], wp[1]};
        keep_wp = QEngSetWhitePoint(&white, QENG_WP_XY, xy) == 1;
    }
    std::uint16_t photo_tag = 0;
    const bool has_photo = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photo_tag) == 1;
    int photometry = QENG_COLOR_DEVICE_GRAY;
    bool black_is_zero = false, icc_lab = false;
    if (has_photo) switch (photo_tag) {
        case 0: op->invert = true; break;
        case 1: black_is_zero = true; break;
        case 2: photometry = QENG_COLOR_DEVICE_RGB; keep_wp = false; break;
        case 3: photometry = QENG_COLOR_BUILD_MAP; break;
        case 4: return fail(st, msg::input_format, -1, "QEngReadTifOp: Can not handle Transparency Masks.");
        case 5: photometry = QENG_COLOR_DEVICE_CMYK; break;
        case 6: photometry = QENG_COLOR_YCBCR; break;
        case 8: photometry = QENG_COLOR_CIELAB; break;
        case 9: photometry = QENG_COLOR_CIELAB; icc_lab = true; break;
        case 10: photometry = QENG_COLOR_FAXLAB; break;
        default: break;
        }
    std::uint16_t comp = 1;
    TIFFGetField(t, TIFFTAG_COMPRESSION, &comp);
    if (comp != 1) {
        op->compressed = true;
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "compression", compression_name(comp));
        if (fax_coded(comp) && !black_is_zero) op->invert = true;
    }
    const bool jpeg_coded = comp == 6 || comp == 7;
    if (jpeg_coded && photometry == QENG_COLOR_YCBCR && !a.raw) {
        TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        photometry = QENG_COLOR_DEVICE_RGB;
    }
    if (photometry == QENG_COLOR_YCBCR) {
        // Subsampled YCbCr comes from libtiff as packed blocks, not as lines of pixels.
        std::uint16_t sh = 1, sv = 1;
        TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &sh, &sv);
        if (sh != 1 || sv != 1)
            return fail(st, msg::input_format, -1,
                        "QEngReadTifOp: Subsampled YCbCr (%ux%u) is not supported.", sh, sv);
    }
    std::uint16_t planar = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &op->samples);
    std::uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &op->extra, &extra_types);
    if (op->samples == 0 || op->samples > QENG_HDR_MAX_PARTS || op->extra > op->samples)
        return fail(st, msg::input_format, -1,
                    "QEngReadTifOp: %u samples per pixel (%u extra); 1 to 36 are supported.",
                    op->samples, op->extra);
    if (op->bits == 0 || op->bits > 32 || op->width == 0 || op->length == 0)
        return fail(st, msg::input_format, -1, "QEngReadTifOp: Bad image size or bits per sample.");
    op->planes = planar == PLANARCONFIG_SEPARATE ? op->samples : 1;
    op->plane_samples = op->planes == 1 ? op->samples : 1;
    op->lab_flip = photometry == QENG_COLOR_CIELAB && !icc_lab;

    auto w = resolve_window(st, msg_text(msg::arguments, "QEngReadTifOp: ").c_str(), a.has_win, a.win,
                            a.has_fwin, a.fwin, int(op->width), int(op->length));
    if (!w) return -1;
    op->win = w->win;
    if (a.debug)
        std::fprintf(stderr, "QEngReadTifOp: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);

    op->out_bits = op->bits;
    h.photometry = photometry;
    if (keep_wp) QEngSaveWhitePoint(&h, &white);
    if (photometry == QENG_COLOR_BUILD_MAP) {
        if (op->bits != 1 && op->bits != 4 && op->bits != 8)
            return fail(st, msg::input_format, -1,
                        "QEngReadTifOp: Only 8, 4, and 1 bit colormapped images are supported.");
        if (save_colormap(st, t, h, op->bits) != 1) return -1;
        if (!a.nounpack && op->bits != 8 && op->samples == 1) {
            op->unpack = true;
            op->out_bits = 8;
        }
    }

    // ICC profile, the page number, then the layout.
    std::uint32_t icc_len = 0;
    void* icc = nullptr;
    if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_len, &icc) == 1 && icc != nullptr) {
        if (a.has_icc) {
            Stream out(QEngIO_FileName(a.icc, "wb"), true);
            if (!out) return -1;
            if (QEngIOWriteBytes(out.get(), icc, int(icc_len)) != int(icc_len) || !out.close())
                return fail(st, msg::io, -1, "QEngReadTifOp: Can't write the icc profile file.");
        }
        if (!a.raw) h.rest = QEHdrSetHeaderData(h.rest, "Photometry", "iccprofile", icc, int(icc_len));
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "icc_profile", "true");
    }
    std::uint16_t pn[2] = {0, 0};
    if (TIFFGetField(t, TIFFTAG_PAGENUMBER, &pn[0], &pn[1]) == 1)
        h.rest = QEHdrSetHeaderParam(h.rest, "Origin", "PageNum", std::to_string(std::int16_t(pn[0])).c_str());

    op->tiled = TIFFIsTiled(t) != 0;
    op->scanline_bytes = std::uint64_t(TIFFScanlineSize64(t));
    if (op->tiled) {
        std::uint32_t tl = 0;
        TIFFGetField(t, TIFFTAG_TILEWIDTH, &op->tile_width);
        TIFFGetField(t, TIFFTAG_TILELENGTH, &tl);
        op->unit = tl;
        if (op->tile_width == 0 || tl == 0 || TIFFTileSize64(t) <= 0)
            return fail(st, msg::input_format, -1, "QEngReadTifOp: Bad tile size.");
    } else {
        std::uint32_t rps = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rps);
        op->unit = rps == 0 || rps > op->length ? op->length : rps;
    }
    const std::uint64_t px_bits = std::uint64_t(op->bits) * op->plane_samples;
    const std::uint64_t need_row = (px_bits * op->width + 7) / 8;
    if (op->scanline_bytes < need_row)
        return fail(st, msg::input_format, -1, "QEngReadTifOp: Bad scanline size.");

    // Output parts: samples less extra samples are image parts, the extra ones masks.
    const unsigned parts = op->samples;
    h.imageParts = op->samples - op->extra;
    h.maskParts = op->extra;
    h.extraParts = 0;
    int depths[QENG_HDR_MAX_PARTS];
    int bytes[QENG_HDR_MAX_PARTS] = {};
    for (unsigned i = 0; i < parts; ++i) {
        depths[i] = op->out_bits;
        h.bitsPerSample[i] = op->out_bits;
    }
    const int interleave = op->planes == 1 ? QENG_INTERLEAVE_PIXEL : QENG_INTERLEAVE_SCANLINE;
    const int line = QEngCalcInterleaveBytesArray(interleave, bytes, int(parts), depths, std::max(op->win.width, 1));
    if (line < 0) return fail(st, msg::input_format, -1, "QEngReadTifOp: The window's line is too long.");
    op->line_bytes = op->win.width > 0 ? std::uint64_t(line) : 0;
    for (unsigned i = 0; i < parts; ++i) {
        h.bytesPerLine[i] = static_cast<std::uint32_t>(bytes[i]);
        op->part_bytes[i] = std::uint64_t(bytes[i]);
    }
    h.interleave = interleave;
    h.compression = 0;
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op->win.width);
    h.dims[1] = std::uint32_t(op->win.height);

    // Buffers: a strip, or a band of the window's tile columns, per plane.
    std::uint64_t cache_row = op->scanline_bytes;
    if (op->tiled) {
        const std::uint64_t x0 = std::uint64_t(op->win.x) - std::uint64_t(op->win.x) % op->tile_width;
        const std::uint64_t columns = (std::uint64_t(op->win.x + op->win.width) - x0 + op->tile_width - 1) / op->tile_width;
        cache_row = std::max<std::uint64_t>(columns, 1) * std::uint64_t(TIFFTileRowSize64(t));
        if (std::uint64_t(TIFFTileRowSize64(t)) * 8 < px_bits * op->tile_width)
            return fail(st, msg::input_format, -1, "QEngReadTifOp: Bad tile size.");
    }
    const std::uint64_t cache_bytes = cache_row * std::min(op->unit, op->length);
    const std::uint64_t chunk = std::max<std::uint64_t>(a.has_chunk && a.chunk > 0 ? a.chunk : default_lines, 1);
    op->lines_per_chunk = op->compressed ? std::max<std::uint64_t>(chunk, op->unit) : chunk;
    if (cache_bytes > max_chunk_bytes || op->lines_per_chunk * op->line_bytes > max_chunk_bytes ||
        (op->compressed && (op->unit + op->lines_per_chunk) * op->line_bytes > max_chunk_bytes))
        return fail(st, msg::allocation, -1, "QEngReadTifOp: Can't allocate input buffer.");
    op->direct = !op->tiled && op->planes == 1 && !op->unpack && !op->lab_flip && op->win.x == 0 &&
                 std::uint32_t(op->win.width) == op->width && op->line_bytes == op->scanline_bytes;
    op->cache.resize(op->planes);
    for (PlaneCache& c : op->cache) c.row_bytes = cache_row;
    h.minimumChunk = static_cast<std::uint32_t>(op->line_bytes);
    h.preferredChunk = static_cast<std::uint32_t>(op->lines_per_chunk * op->line_bytes);

    op->state.processPoint = process_tif;
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadTifOp(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_tif_init(argv, made); });
}

namespace {
const char* const readtifop_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readtifop_descriptor = opkit::Describe("readtifop", "QEngReadTifOp", QEngReadTifOp)
                                              .args(readtifop_args)
                                              .inputs(0)
                                              .about("reads TIF format images", nullptr)
                                              .categories(readtifop_categories);

}  // namespace imgforge::io
