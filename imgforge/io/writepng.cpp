// The writepng operation: writes an image stream, or a window of it, as a PNG file through
// libpng: grey of 1, 2, 4, 8 and 16 bits (with a mask as grey with alpha), RGB of 8 and 16
// bits (with a mask as RGB with alpha), and mapped images as a palette of 1, 2, 4 or 8 bits
// by the colormap's size, or as RGB with "rgb:". The colour space becomes the sRGB, gAMA and
// cHRM chunks, "transparency" the tRNS chunk. Exports the init point QEngWritePng.
//
// The signature and the chunks before the image data go out at init, each row as it
// arrives; an interlaced file keeps the window's rows until the last one, since Adam7's
// passes need all of them.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "core/checked.h"
#include "core/colour/colormap.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "io/png_glue.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colorenc.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_platform.h"
#include "qeng_png_gif.h"

namespace imgforge::io {
namespace {

// How an input line becomes the bytes libpng is given. choose_format picks one value for the whole
// run and sizes buffer to suit; transform_line acts on it for each row of the window. With none
// the line is used in place and buffer stays empty.
enum class Transform { none, window_bits, expand_map };

// One write's whole state. Init fills the format fields, the process point advances the counters,
// and the end point destroys the record. libpng holds pointers to ctx and to the record itself, so
// it must not move once set_up has run.
struct WritePng : OpRecord {
    Stream out;
    pngglue::Context ctx;
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool debug = false, interlace = false, timestamp = false, rgb = false;
    int intent = PNG_sRGB_INTENT_PERCEPTUAL;
    // in_line is the fewest bytes an input line may have for the full image width, not for the
    // window. Both the header's bytesPerLine and each chunk's stride are checked against it before
    // a pixel is read.
    std::uint64_t width = 0, height = 0, in_line = 0;
    QEngWin win{};
    unsigned in_bits = 8;
    Transform transform = Transform::none;
    bool mask = false;
    int colour_type = 0, depth = 8;
    unsigned colours = 0;
    // row_bytes is what one window row takes as handed to libpng, and x_offset is how far into the
    // transformed line that row begins. Their sum must stay within the line that transform_line
    // returns.
    std::uint64_t row_bytes = 0, x_offset = 0;
    // Each flag says that the matching values below are filled in and that set_up is to write the
    // chunk.
    bool srgb = false, gama = false, chrm = false, trns = false;
    // gamma is the exponent stored in the file, the inverse of the display gamma: a display gamma
    // of 2.2 is held as about 0.4545.
    double gamma = 0, wx = 0, wy = 0, rx = 0, ry = 0, gx = 0, gy = 0, bx = 0, by = 0;
    png_color_16 trans_colour{};
    unsigned char trans_alpha[256] = {};
    int trans_count = 0;
    png_color palette[256] = {};
    std::vector<std::int32_t> map;  // colormap entries, 3 a colour (expansion)
    std::vector<unsigned char> buffer;  // the transformed line
    std::vector<unsigned char> rows;    // interlaced: the window's rows
    // lines_seen counts input lines over all chunks, including those outside the window;
    // rows_written counts window rows taken so far and never passes win.height.
    std::uint64_t lines_seen = 0, rows_written = 0;
    bool finished = false;

    // This body runs before the members are destroyed, so libpng's structures go while ctx and
    // out, which they refer to, still exist. info may be null if its creation failed after png's
    // succeeded.
    ~WritePng() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* op = static_cast<WritePng*>(png_get_io_ptr(png));
    while (length > 0) {
        // The stream call takes an int count, so a larger length is split into pieces of at most
        // 2^30 bytes. For 3,000,000,000 bytes the steps are 1,073,741,824 twice and then
        // 852,516,352.
        const int step = int(std::min<png_size_t>(length, 1 << 30));
        // A short write counts as an error. png_error does not return, so the pointer and length
        // below advance only after a complete piece.
        if (QEngIOWriteBytes(op->out.get(), data, step) != step) png_error(png, "QEngWritePng: Error writing file.");
        data += step;
        length -= png_size_t(step);
    }
}

void flush_bytes(png_structp png) {
    auto* op = static_cast<WritePng*>(png_get_io_ptr(png));
    QEngIO* io = op->out.get();
    // A stream may have no flush function; flushing is then a no-op rather than an error.
    if (io->flush != nullptr) io->flush(io);
}

// The line as libpng takes it: packed grey cut to the window (its pad bits zero), indices
// as RGB (and the mask byte after them).
const unsigned char* transform_line(WritePng& op, const unsigned char* src) {
    // The result points either into the caller's chunk or into this one buffer, which the next
    // call overwrites. A row must therefore be written or copied before the next line is
    // transformed.
    unsigned char* dst = op.buffer.data();
    switch (op.transform) {
    case Transform::none:
        return src;
    case Transform::window_bits:
        // Offsets and lengths here are in bits. With 2 bits a pixel, a window at x = 3 and 5 wide
        // copies 10 bits from bit 6 on, which fill 2 bytes. The window is cut here, so x_offset is
        // 0 for this transform.
        copy_bit_run_to_row(src, std::uint64_t(op.win.x) * op.in_bits, dst, std::uint64_t(op.win.width) * op.in_bits);
        return dst;
    case Transform::expand_map: {
        const unsigned step = op.mask ? 2 : 1, out = op.mask ? 4 : 3;
        const std::size_t entries = op.map.size() / 3;
        // The full image width is expanded, not just the window, because the caller applies
        // x_offset to the result. For a masked image each input pixel is an index byte and a mask
        // byte, and becomes four bytes: pixel 5 is read from bytes 10 and 11 and written to 20
        // through 23.
        for (std::uint64_t p = 0; p < op.width; ++p) {
            const unsigned index = src[p * step];
            unsigned char* d = dst + p * out;
            // An index past the colormap is black.
            for (unsigned k = 0; k < 3; ++k)
                d[k] = index < entries ? static_cast<unsigned char>(op.map[3 * index + k] & 0xFF) : 0;
            if (op.mask) d[3] = src[p * step + 1];
        }
        return dst;
    }
    }
    return src;
}

int finish(WritePng& op) {
    // Set before libpng runs, so that even if writing the end fails, later chunks are ignored and
    // write_png_end does not add a message about missing rows.
    op.finished = true;
    if (op.debug) std::fputs("QEngWritePng: Entered Finish process\n", stderr);
    // The row pointers are owned outside the callback because a libpng error leaves the callback
    // without returning through it. They point into op.rows, one every row_bytes, and are needed
    // only when interlacing.
    std::vector<png_bytep> list;
    if (op.interlace) {
        list.resize(std::size_t(op.win.height));
        for (std::size_t r = 0; r < list.size(); ++r) list[r] = op.rows.data() + r * op.row_bytes;
    }
    png_bytepp rows = list.data();
    const bool ok = pngglue::run(op.ctx, op.png, [&] {
        // png_write_image makes all of Adam7's passes over the stored rows itself. Without
        // interlacing the rows have already gone out, and just the end of the file remains to be
        // written.
        if (op.interlace) png_write_image(op.png, rows);
        png_write_end(op.png, nullptr);
    });
    return ok ? 1 : 0;
}

int write_png_process(QEngState* st) {
    auto& op = record_of<WritePng>(st);
    const QEngChunk in = op.in_chunk;
    // Empty chunks and chunks after the window's last row are accepted without effect, so the
    // sender can finish its stream normally.
    if (in.lines <= 0 || op.finished) return 1;
    // The distance between lines comes from the chunk, not the header: 4 lines in 1200 bytes give
    // 300 a line. A negative byte count is taken as 0, which fails the in_line check below.
    const std::uint64_t stride = std::uint64_t(std::max(in.bytes, 0)) / std::uint64_t(in.lines);
    if (in.data == nullptr || stride < op.in_line) return fail(st, msg::chunks, 0, "QEngWritePng: Error getting input chunk.");
    const std::uint64_t y = std::uint64_t(op.win.y), wh = std::uint64_t(op.win.height);
    for (int l = 0; l < in.lines && !op.finished; ++l) {
        const std::uint64_t index = op.lines_seen++;
        // Lines above the window and below it are counted but not converted. With y = 10 and a
        // height of 5, indices 0 to 9 are skipped and 10 to 14 are written.
        if (index < y || op.rows_written >= wh) continue;
        const unsigned char* row = transform_line(op, in.data + std::uint64_t(l) * stride) + op.x_offset;
        if (op.interlace) {
            // The row is copied because its source, the chunk or the shared line buffer, does not
            // last until the final row, when the passes are made.
            std::memcpy(op.rows.data() + op.rows_written * op.row_bytes, row, op.row_bytes);
        } else {
            // The cast only meets libpng's parameter type. libpng copies the row into its own
            // buffer before swapping or packing, so the input chunk is not changed.
            png_bytep r = const_cast<png_bytep>(row);
            if (!pngglue::run(op.ctx, op.png, [&] { png_write_row(op.png, r); })) return 0;
        }
        // The file is ended as soon as the last window row is in, without waiting for the rest of
        // the image; finish's result becomes the result of this chunk.
        if (++op.rows_written == wh) return finish(op);
    }
    return 1;
}

int write_png_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WritePng>(st);
    int rc = 1;
    if (op.debug) std::fputs("QEngWritePng: Entered End process\n", stderr);
    // A stream that stopped before the window's last row leaves the file without its end:
    // say so rather than report a whole file.
    if (op.state.processPoint == write_png_process && !op.finished && !op.ctx.failed) {
        print_error(msg::io, "QEngWritePng: The image ended after %llu of %d rows; the file is incomplete.\n",
                    static_cast<unsigned long long>(op.rows_written), op.win.height);
        rc = 0;
    }
    // The stream is closed whatever rc is, since close is the left operand; its failure is
    // reported only when no earlier message was.
    if (!op.out.close() && rc == 1) {
        print_error(msg::io, "QEngWritePng: Error closing the output file.\n");
        rc = 0;
    }
    // The record's destructor is called by hand, and the state's memory is released separately
    // afterwards. Nothing may use op past this point, which is why the result is kept in rc.
    op.~WritePng();
    QEngFreeState(st);
    return rc;
}

// The input's shape, checked where the operation first reads it.
const opkit::InputRules writepng_shape =
    opkit::InputRules().dimensions_text("QEngWritePng: Expected two-dimensional image.", {true, false, 0x7fffffffu});

// parse_args receives its destinations in this same order, so an entry added, removed or moved
// here needs the same change in the list in write_png_init.
const char* const writepng_args[] = {"filename:s", "fd:i",  "window:wi", "fwindow:wf", "interlace:", "timestamp:",
                                     "rgb:",       "intent:s", "debug:", "input:h",    nullptr};

// The blank-separated words of a header text, each at most 63 characters; nothing when a
// word is longer or there are more than max_words.
std::vector<std::string> words_of(const char* text, std::size_t max_words) {
    std::vector<std::string> out;
    if (text == nullptr) return out;
    for (const char* p = text; *p != 0;) {
        while (*p == ' ' || *p == '\t') ++p;
        const char* e = p;
        while (*e != 0 && *e != ' ' && *e != '\t') ++e;
        // Reached when the text ends in blanks: the skip above stops at the terminator and there
        // is no further word to add.
        if (e == p) break;
        // Refusal gives an empty list, the same as a missing text, so callers treat both as a
        // value that is not there.
        if (e - p > 63 || out.size() == max_words) return {};
        out.emplace_back(p, e);
        p = e;
    }
    return out;
}

// Gamma, white point and primaries of a generic space from the header.
void generic_values(WritePng& op, QEngHeaderStruct* in) {
    // The word must be a number to its last character: "2.2" gives a file gamma of about 0.4545,
    // while "2.2x" sets nothing. Zero is refused because of the division, and so is a number
    // outside double's range, which leaves v at 0.
    const std::vector<std::string> g = words_of(QEHdrGetHeaderParam(in->rest, "Photometry", "Gamma"), 1);
    double v = 0;
    if (g.size() == 1 && std::from_chars(g[0].data(), g[0].data() + g[0].size(), v).ptr == g[0].data() + g[0].size() &&
        v != 0) {
        op.gama = true;
        op.gamma = 1 / v;
    }
    // A white point is a name or two or three numbers; primaries a name, six chromaticities
    // or nine XYZ numbers. A single word is taken as a name only: header texts never name
    // files to open.
    const std::vector<std::string> w = words_of(QEHdrGetHeaderParam(in->rest, "Photometry", "WhitePoint"), 3);
    const std::vector<std::string> p = words_of(QEHdrGetHeaderParam(in->rest, "Photometry", "Primaries"), 9);
    // White point and primaries are used together or not at all, as cHRM needs both. Returning
    // here leaves a gamma found above in force.
    if (w.empty() || p.empty() || (w.size() == 1 && QEngStr2Illum(w[0].c_str()) == 11) ||
        (p.size() == 1 && QEngStr2Prim(p[0].c_str()) < 0) || (p.size() != 1 && p.size() != 6 && p.size() != 9))
        return;
    const char* wt[3];
    const char* pt[9];
    // The pointer arrays borrow the characters held by w and p, so both vectors must live until
    // the two conversions below have returned.
    for (std::size_t k = 0; k < w.size(); ++k) wt[k] = w[k].c_str();
    for (std::size_t k = 0; k < p.size(); ++k) pt[k] = p[k].c_str();
    struct Free {
        void operator()(void* x) const noexcept { qeng_internal_free(x); }
    };
    std::unique_ptr<QEngWhitePoint, Free> wp(QEngStrs2WhitePoint(int(w.size()), wt));
    std::unique_ptr<QEngPrimInfo, Free> prim(QEngStrs2PrimInfo(int(p.size()), pt));
    if (!wp || !prim) return;
    op.chrm = true;
    op.wx = wp->x;
    op.wy = wp->y;
    op.rx = prim->xr;
    op.ry = prim->yr;
    op.gx = prim->xg;
    op.gy = prim->yg;
    op.bx = prim->xb;
    op.by = prim->yb;
}

// "Photometry" "transparency": up to 256 integers.
int transparency(QEngHeaderStruct* in, int* v) {
    // count goes in as the room in v and comes back as the number of values. It is clamped again
    // on return because callers use it to index an array of 256.
    int count = 256;
    if (QEHdrGetHeaderInts(in->rest, "Photometry", "transparency", v, &count) != 1) return 0;
    return std::min(count, 256);
}

// Colour type, depth, transform and colour chunks by photometry. 1, or -1 with the message.
int choose_format(WritePng& op, QEngHeaderStruct* in) {
    QEngState* st = &op.state;
    const unsigned bits = in->bitsPerSample[0];
    const std::uint64_t w = std::uint64_t(op.win.width), x = std::uint64_t(op.win.x), W = op.width;
    // M is the mask's share of a pixel in samples and S the bytes a sample takes. Masked 16-bit
    // grey thus has (1 + 1) * 2 = 4 bytes a pixel, and a window at x = 10 starts at byte 40.
    const std::uint64_t M = op.mask ? 1 : 0, S = bits == 16 ? 2 : 1;
    int t[256];
    switch (in->photometry) {
    case QENG_COLOR_GRAY_LINEAR:
    case QENG_COLOR_SLUM:
    case QENG_COLOR_GEN_GRAY: {
        if (bits == 8 || bits == 16) {
            op.colour_type = op.mask ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY;
            op.x_offset = (1 + M) * S * x;
            op.row_bytes = (1 + M) * S * w;
            op.in_line = (1 + M) * S * W;
        } else if (bits == 1 || bits == 2 || bits == 4) {
            if (op.mask) return fail(st, msg::input_format, -1, "QEngWritePng: Masked grayscale images must be 8 or 16 bits/pixel.");
            op.colour_type = PNG_COLOR_TYPE_GRAY;
            op.transform = Transform::window_bits;
            // Packed rows round up to whole bytes: 5 pixels of 2 bits are 10 bits, so 2 bytes. The
            // buffer holds just the cut window, while in_line below still measures the full input
            // width.
            op.row_bytes = (w * bits + 7) / 8;
            op.buffer.assign(op.row_bytes, 0);
            op.x_offset = 0;
            op.in_line = (W * bits + 7) / 8;
        } else {
            return fail(st, msg::input_format, -1, "QEngWritePng: Input image must be 16, 8, 4, 2, or 1 bits/pixel when grayscale.");
        }
        op.depth = int(bits);
        op.in_bits = bits;
        if (in->photometry == QENG_COLOR_SLUM) {
            op.gama = true;
            op.gamma = 0.45454545454545453;
        } else if (in->photometry == QENG_COLOR_GRAY_LINEAR) {
            op.gama = true;
            op.gamma = 1.0;
        } else {
            generic_values(op, in);
        }
        // Grey needs exactly one value to name its transparent level; any other count writes no
        // tRNS. RGB below likewise insists on three.
        if (transparency(in, t) == 1) {
            op.trns = true;
            op.trans_colour.gray = static_cast<png_uint_16>(t[0]);
        }
        return 1;
    }
    case QENG_COLOR_RGB_LINEAR:
    case QENG_COLOR_GEN_RGB:
    case QENG_COLOR_SRGB:
        if (bits != 8 && bits != 16) return fail(st, msg::input_format, -1, "QEngWritePng: Input image must be 16 or 8 bits/pixel when rgb.");
        op.colour_type = op.mask ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
        op.depth = int(bits);
        op.x_offset = (3 + M) * S * x;
        op.row_bytes = (3 + M) * S * w;
        op.in_line = (3 + M) * S * W;
        if (in->photometry == QENG_COLOR_SRGB) op.srgb = true;
        if (in->photometry == QENG_COLOR_GEN_RGB) generic_values(op, in);
        if (transparency(in, t) == 3) {
            op.trns = true;
            op.trans_colour.red = static_cast<png_uint_16>(t[0]);
            op.trans_colour.green = static_cast<png_uint_16>(t[1]);
            op.trans_colour.blue = static_cast<png_uint_16>(t[2]);
        }
        return 1;
    case QENG_COLOR_BUILD_MAP:
    case QENG_COLOR_MAP: {
        if (bits != 8) return fail(st, msg::input_format, -1, "QEngWritePng: Input image must be 8 bits/pixel when mapped.");
        if (!op.rgb && op.mask) return fail(st, msg::input_format, -1, "QEngWritePng: Masked mapped images are not supported.");
        QEngColormap* cm = nullptr;
        const int loaded = colour::load_colormap(in, &cm);
        if (loaded < 0) return fail(st, msg::allocation, 0, "QEngWritePng: Can't get colormap table.");
        struct Free {
            void operator()(QEngColormap* p) const noexcept { p->free(p); }
        };
        // Ownership is taken before the remaining checks, so each later return frees the colormap
        // through its own free function. A null pointer is accepted and left alone.
        std::unique_ptr<QEngColormap, Free> owner(cm);
        if (loaded != 1 || cm == nullptr || cm->entries < 1)
            return fail(st, msg::processing, -1, "QEngWritePng: Can't get colormap table.");
        const QEngColor model = QEngGetColormapPhotometry(in);
        if (model == QENG_COLOR_SRGB)
            op.srgb = true;
        else if (model == QENG_COLOR_GEN_RGB)
            generic_values(op, in);
        else if (model != QENG_COLOR_RGB_LINEAR && model != 0)
            return fail(st, msg::processing, -1, "QEngWritePng: Colormap must be rgb or srgb.");
        // A palette holds 256 entries; the indices of the input are bytes.
        const unsigned n = unsigned(std::min(cm->entries, 256));
        op.colours = n;
        // The table starts out black, so if a lookup below fails and ends the loop, the entries
        // from there on stay black while the colour count is unchanged.
        op.map.assign(3 * std::size_t(n), 0);
        std::int32_t v[QENG_HDR_MAX_PARTS] = {};
        for (unsigned i = 0; i < n; ++i) {
            if (QEngGetColormapValue(cm, int(i), v) != 1) break;
            // A colormap with fewer than three channels repeats its first one for those it lacks,
            // so a single-channel entry of 90 becomes the grey 90, 90, 90.
            for (unsigned k = 0; k < 3; ++k) op.map[3 * i + k] = v[int(k) < cm->channels ? k : 0];
            op.palette[i] = png_color{static_cast<png_byte>(op.map[3 * i] & 0xFF), static_cast<png_byte>(op.map[3 * i + 1] & 0xFF),
                                      static_cast<png_byte>(op.map[3 * i + 2] & 0xFF)};
        }
        const int nt = transparency(in, t);
        if (op.rgb) {
            // RGB rows have no palette to carry the alphas, and one transparent colour
            // cannot stand for them: no tRNS is written.
            op.colour_type = op.mask ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
            op.depth = 8;
            op.transform = Transform::expand_map;
            op.buffer.assign((3 + M) * W, 0);
            op.x_offset = (3 + M) * x;
            op.row_bytes = (3 + M) * w;
        } else {
            op.colour_type = PNG_COLOR_TYPE_PALETTE;
            // The smallest PNG depth that can hold the largest index: 2 colours need 1 bit, 5
            // colours need 4, and 17 or more need 8.
            op.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
            op.x_offset = x;
            // Palette rows are handed over with one index a byte whatever the depth; set_up asks
            // libpng to pack them.
            op.row_bytes = w;
            if (nt > 0) {
                op.trns = true;
                // tRNS may not have more alphas than the palette has colours. With fewer, PNG
                // takes the remaining colours as opaque.
                op.trans_count = std::min(nt, int(n));
                for (int k = 0; k < op.trans_count; ++k) op.trans_alpha[k] = static_cast<unsigned char>(t[k] & 0xFF);
            }
        }
        op.in_line = (1 + M) * W;
        return 1;
    }
    default:
        return fail(st, msg::input_format, -1, "QEngWritePng: Input image must be grayscale, rgb, srgb, or buildmap.");
    }
}

// Creates libpng's structures and writes the signature and the chunks before the image
// data. True, or false with the message recorded.
bool set_up(WritePng& op, QEngHeaderStruct* in) {
    QEngState* st = &op.state;
    op.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &op.ctx, pngglue::on_error, pngglue::on_warning);
    // fail records the message and returns an int; the comma expression drops that value and makes
    // this function's result false.
    if (op.png == nullptr) return fail(st, msg::allocation, 0, "QEngWritePng: Can't allocate PNG structure."), false;
    op.info = png_create_info_struct(op.png);
    if (op.info == nullptr) return fail(st, msg::allocation, 0, "QEngWritePng: Can't allocate PNG info structure."), false;
    QEngDate now{};
    if (op.timestamp) QEngGetCurrentDate(&now, 1);
    // Big-endian samples are as PNG stores them; little-endian or unknown ones (this
    // machine's order) are swapped.
    const bool swap = op.depth == 16 && in->byteOrder != 1;
    return pngglue::run(op.ctx, op.png, [&] {
        png_structp p = op.png;
        png_infop i = op.info;
        // The stream functions have to be in place before png_write_info, which sends the first
        // bytes of the file through write_bytes.
        png_set_write_fn(p, &op, write_bytes, flush_bytes);
        png_set_IHDR(p, i, png_uint_32(op.win.width), png_uint_32(op.win.height), op.depth, op.colour_type,
                     op.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        if (op.timestamp) {
            png_time t{};
            t.year = png_uint_16(now.year);
            t.month = png_byte(now.month);
            t.day = png_byte(now.day);
            t.hour = png_byte(now.hours);
            t.minute = png_byte(now.minutes);
            t.second = png_byte(now.seconds);
            png_set_tIME(p, i, &t);
        }
        if (op.gama) png_set_gAMA(p, i, op.gamma);
        if (op.chrm) png_set_cHRM(p, i, op.wx, op.wy, op.rx, op.ry, op.gx, op.gy, op.bx, op.by);
        // This libpng call also supplies the gAMA and cHRM values that go with sRGB. choose_format
        // never sets srgb together with gama or chrm, so it does not replace values set above.
        if (op.srgb) png_set_sRGB_gAMA_and_cHRM(p, i, op.intent);
        if (op.colour_type == PNG_COLOR_TYPE_PALETTE) {
            png_set_PLTE(p, i, op.palette, int(op.colours));
            if (op.trns) png_set_tRNS(p, i, op.trans_alpha, op.trans_count, nullptr);
        } else if (op.trns) {
            png_set_tRNS(p, i, nullptr, 0, &op.trans_colour);
        }
        // Chunk values must be set before this call, as it writes them out. The packing and
        // swapping requests after it affect the image rows.
        png_write_info(p, i);
        // Packed grey goes to libpng packed; palette indices are one a byte.
        if (op.colour_type != PNG_COLOR_TYPE_GRAY || op.depth >= 8) png_set_packing(p);
        if (swap) png_set_swap(p);
    });
}

int write_png_init(QEngArgv argv, QEngState** state) {
    WritePng* op = start_op<WritePng>(state, "QEngWritePng");
    if (op == nullptr) return 0;
    // The end point is set before the first check that can fail, so the record can be released
    // after any of the errors below.
    op->state.endPoint = write_png_end;
    QEngState* st = &op->state;
    op->ctx.state = st;
    int has_name = 0, has_fd = 0, has_win = 0, has_fwin = 0, interlace = 0, timestamp = 0, rgb = 0, has_intent = 0;
    int debug = 0, has_input = 0;
    char *name = nullptr, *intent = nullptr;
    int fd = -1;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writepng_args,
                                         {{&has_name, &name}, {&has_fd, &fd}, {&has_win, &win}, {&has_fwin, &fwin},
                                          {&interlace}, {&timestamp}, {&rgb}, {&has_intent, &intent}, {&debug},
                                          {&has_input, &input}});
    // The strings are owned before the parse result is looked at, so those already stored are
    // freed even when parsing stopped with an error.
    engine_ptr<char> own_name{name}, own_intent{intent};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWritePng:  Error parsing arguments.");
    op->debug = op->ctx.debug = debug != 0;
    op->interlace = interlace != 0;
    op->timestamp = timestamp != 0;
    op->rgb = rgb != 0;
    if (has_intent) {
        static const char* const names[] = {"Perceptual", "Relative", "Saturation", "Absolute"};
        op->intent = -1;
        // The names stand in the order of libpng's intent numbers, so the position k is the value
        // itself; "saturation" in any letter case gives 2. The -1 set above survives when no name
        // matches.
        for (int k = 0; k < 4; ++k)
            if (intent != nullptr && strcasecmp(intent, names[k]) == 0) op->intent = k;
        if (op->intent < 0) return fail(st, msg::processing, -1, "QEngWritePng: Unknown rendering intent.");
    }
    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr || list[0] == nullptr) return fail(st, msg::headers, -1, "QEngWritePng:  Requires input headers.");
    // input is a list of header pointers ended by null. The bound keeps the count from running on
    // without limit when no null turns up.
    int count = 0;
    while (count <= QENG_HDR_MAX_PARTS && list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngWritePng:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = list[0];
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, writepng_shape, seen); r != 1) return r;
    // One part laid out by scanlines is laid out as by pixels.
    if (in->interleave != QENG_INTERLEAVE_PIXEL && !(in->interleave == QENG_INTERLEAVE_SCANLINE && in->imageParts + in->maskParts == 1))
        return fail(st, msg::input_format, -1, "QEngWritePng: Input image must pixel interleaved.");
    if (in->compression != 0) return fail(st, msg::input_format, -1, "QEngWritePng: Input image must be uncompressed.");
    if (in->maskParts > 1) return fail(st, msg::input_format, -1, "QEngWritePng: Only one mask channel is supported.");
    if (in->extraParts > 0) return fail(st, msg::input_format, -1, "QEngWritePng: Omage channels are not supported.");
    if (in->imageParts == 0) return fail(st, msg::input_format, -1, "QEngWritePng: Requires an input image.");
    op->width = in->dims[0];
    op->height = in->dims[1];
    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": QEngWritePng: ";
    auto w = resolve_window(st, prefix.c_str(), has_win, win, has_fwin, fwin, int(op->width), int(op->height));
    if (!w) return -1;
    op->win = w->win;
    if (op->debug)
        std::fprintf(stderr, "QEngWritePng: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);
    if (op->win.width <= 0 || op->win.height <= 0)
        return fail(st, msg::arguments, -1, "QEngWritePng: The window holds no pixels.");
    op->mask = in->maskParts == 1;
    // PNG's alpha samples have the colour samples' depth (the index's for "rgb:").
    if (op->mask && in->bitsPerSample[in->imageParts] != in->bitsPerSample[0])
        return fail(st, msg::input_format, -1, "QEngWritePng: The mask must have the image's bits/pixel.");
    // Must follow the assignments of width, win, mask and rgb, as choose_format works out its
    // offsets and sizes from them.
    if (choose_format(*op, in) != 1) return -1;
    // The input lines must hold the pixels they are read for.
    if (in->bytesPerLine[0] != 0 && in->bytesPerLine[0] < op->in_line)
        return fail(st, msg::input_format, -1, "QEngWritePng: %u bytes a scanline cannot hold %llu pixels.",
                    in->bytesPerLine[0], static_cast<unsigned long long>(op->width));
    if (op->interlace) {
        // The product of row size and window height is checked for overflow before the whole
        // window is allocated: rows of 3000 bytes over 1000 lines take 3,000,000 bytes.
        const auto bytes = checked_size(op->row_bytes, std::uint64_t(op->win.height));
        if (!bytes) return fail(st, msg::allocation, -1, "QEngWritePng: Can't allocate internal buffers.");
        op->rows.assign(*bytes, 0);
    }
    if (op->debug) std::fprintf(stderr, "QEngWritePng: nColors: %u\nQEngWritePng: nBits: %d\n", op->colours, op->depth);

    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    // The output is opened only after the header, window and format have been accepted, so input
    // refused by those checks does not touch an existing file.
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "QEngWritePng: Can't open output file."); rc != 1) return rc;
    if (!set_up(*op, in)) return -1;
    op->use_input_chunk();
    // Set last, after the leading chunks are written. write_png_end compares against it to tell a
    // started image that lacks rows from an init that failed.
    op->state.processPoint = write_png_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWritePng(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_png_init(argv, made); });
}

namespace {
const char* const writepng_spaces[] = {"rgblinear", "srgb", "genrgb", "gray", "sgray", "map",
                                       "buildmap.rgb", "buildmap.srgb", "buildmap.genrgb", nullptr};
// The list ends with -1, while the string lists around it end with a null pointer.
const int writepng_depths[] = {1, 2, 4, 8, 16, -1};
const char* const writepng_categories[] = {"writers", nullptr};
}  // namespace

// extern gives this const object external linkage, which a const at namespace scope would
// otherwise not have. It shares writepng_args with the parser, so the described arguments cannot
// differ from the parsed ones.
extern const QEngFuncDesc writepng_descriptor = opkit::Describe("writepng", "QEngWritePng", QEngWritePng)
                                             .args(writepng_args)
                                             .color_spaces(writepng_spaces)
                                             .bit_depths(writepng_depths)
                                             .outputs(0)
                                             .interleaves(QENG_DESC_PIXEL)
                                             .about("writes PNG format that is now supported on the web", nullptr)
                                             .categories(writepng_categories);

}  // namespace imgforge::io
