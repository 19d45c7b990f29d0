// The readpng operation: reads a PNG file through libpng into an image stream of chunks of
// up to 32 lines: grey (1, 2, 4 bits kept packed, 8 and 16), grey with alpha, RGB and RGB
// with alpha of 8 and 16 bits (16-bit samples low byte first, the alpha as a mask part),
// and palette files as 8-bit indices with their colormap. The sRGB, gAMA, cHRM, iCCP and
// tRNS chunks become the header's colour fields. Exports the init point QEngReadPng.
//
// A file that names no space of its own is sRGB (sLum for grey), as every viewer and the
// PNG format itself take it; so is one whose gAMA is 1/2.2 with the sRGB primaries and
// white (or no cHRM). Only other gamma values and primaries make a generic space.
//
// Rows are read one at a time as chunks are asked for; an interlaced (Adam7) file is read
// whole at init, since its last pass completes the first row.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/checked.h"
#include "core/opkit.h"
#include "core/rows.h"
#include "io/png_glue.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_png_gif.h"

namespace imgforge::io {
namespace {

constexpr int chunk_lines = 32;
// Largest ancillary chunk (or its inflated text or profile) the reader lets libpng hold.
constexpr png_alloc_size_t max_chunk_alloc_bytes = png_alloc_size_t{64} << 20;
// Largest row libpng is let buffer (twice over): far past any scan's.
constexpr std::uint64_t max_row_bytes = std::uint64_t{256} << 20;

struct ReadPng : OpRecord {
    Stream in;
    HeaderPtr header;
    pngglue::Context ctx;
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool debug = false;
    bool interlaced = false;
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour_type = 0;
    QEngWin win{};
    unsigned pack_bits = 0;           // 1, 2 or 4: packed grey, the window cut out bit by bit
    std::uint64_t out_line = 0;       // bytes of one output scanline
    std::uint64_t row_bytes = 0;      // bytes of one PNG row as libpng delivers it
    std::uint64_t x_offset = 0;       // of the window's first pixel in that row
    std::uint64_t fetched = 0;        // PNG rows fetched
    std::uint64_t delivered = 0;      // window lines delivered
    std::vector<unsigned char> row;   // one row (non-interlaced) or the whole image; packed grey packed
    std::vector<unsigned char> out;   // a chunk of output lines

    ~ReadPng() {
        if (debug) std::fputs("QEngReadPng: Entered End process\n", stderr);
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    }
};

void read_bytes(png_structp png, png_bytep data, png_size_t length) {
    auto* op = static_cast<ReadPng*>(png_get_io_ptr(png));
    // libpng asks for a chunk's length as it stands in the file; reads go in int steps.
    while (length > 0) {
        const int step = int(std::min<png_size_t>(length, 1 << 30));
        if (QEngIOReadBytes(op->in.get(), data, step) != step) png_error(png, "QEngReadPng: Error reading file.");
        data += step;
        length -= png_size_t(step);
    }
}

// The next PNG row, or null when libpng failed (its message is on the state).
const unsigned char* fetch(ReadPng& op) {
    if (op.interlaced) return op.row.data() + op.fetched++ * op.row_bytes;
    unsigned char* r = op.row.data();
    if (!pngglue::run(op.ctx, op.png, [&] { png_read_row(op.png, r, nullptr); })) return nullptr;
    ++op.fetched;
    return r;
}

int read_png_process(QEngState* st) {
    auto& op = record_of<ReadPng>(st);
    QEngChunk& c = op.out_chunk;
    c = QEngChunk{};
    const std::uint64_t y = std::uint64_t(op.win.y), wh = std::uint64_t(op.win.height);
    const auto failed = [&] {
        op.delivered = wh;
        c = QEngChunk{};
        return 0;
    };
    while (op.fetched < y)
        if (fetch(op) == nullptr) return failed();
    int lines = 0;
    while (op.delivered < wh && lines < chunk_lines) {
        const unsigned char* r = fetch(op);
        if (r == nullptr) return failed();
        unsigned char* dst = op.out.data() + std::uint64_t(lines) * op.out_line;
        if (op.pack_bits != 0)
            copy_bit_run_to_row(r, std::uint64_t(op.win.x) * op.pack_bits, dst, std::uint64_t(op.win.width) * op.pack_bits);
        else
            std::memcpy(dst, r + op.x_offset, op.out_line);
        ++op.delivered;
        ++lines;
    }
    // Rows below the window are read too, so that a damaged end is still reported.
    if (op.delivered >= wh && !op.interlaced)
        while (op.fetched < op.height)
            if (fetch(op) == nullptr) return failed();
    c.data = op.out.data();
    c.lines = lines;
    c.bytes = static_cast<int>(std::uint64_t(lines) * op.out_line);
    c.capacity = static_cast<int>(op.out.size());
    if (op.delivered >= wh) c.flags = QENG_CHUNK_LAST;
    return 1;
}

const char* const readpng_args[] = {"filename:s", "fid:i", "fd:i", "window:wi", "fwindow:wf", "debug:", nullptr};

const char* intent_name(int intent) {
    static const char* const names[] = {"Perceptual", "Relative", "Saturation", "Absolute"};
    return intent >= 0 && intent < 4 ? names[intent] : "Unknown";
}

// What the setup learnt of the file's colour chunks.
struct Colour {
    bool srgb = false, chrm = false, gama = false, trns = false;
    int intent = 0;
    png_bytep icc = nullptr;  // iCCP's profile, borrowed from libpng's info
    png_uint_32 icc_bytes = 0;
    double gamma = 0, wx = 0, wy = 0, rx = 0, ry = 0, gx = 0, gy = 0, bx = 0, by = 0;
    png_colorp palette = nullptr;
    int palette_count = 0;
    png_bytep trans_alpha = nullptr;
    int trans_count = 0;
    png_color_16p trans_colour = nullptr;
};

// Creates libpng's structures and reads the chunks before the image data. True, or false
// with the message recorded.
bool set_up(ReadPng& op, Colour& col) {
    QEngState* st = &op.state;
    op.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &op.ctx, pngglue::on_error, pngglue::on_warning);
    if (op.png == nullptr) return fail(st, msg::allocation, 0, "QEngReadPng: Can't allocate PNG structure."), false;
    op.info = png_create_info_struct(op.png);
    if (op.info == nullptr) return fail(st, msg::allocation, 0, "QEngReadPng: Can't allocate PNG info structure."), false;
    int interlace = 0;
    bool too_wide = false;
    const bool ran = pngglue::run(op.ctx, op.png, [&] {
        png_structp p = op.png;
        png_infop i = op.info;
        // The engine's lines and windows count in signed 32 bits.
        png_set_user_limits(p, 0x7fffffff, 0x7fffffff);
        // One ancillary chunk (or its inflated text or profile) may claim up to 2^31 bytes
        // in its length field; real ones, ICC profiles included, stay within a few MiB.
        png_set_chunk_malloc_max(p, max_chunk_alloc_bytes);
        // libpng only warns of a text chunk past that size, then allocates it whole; the
        // reader uses none of these, so they are skipped unread.
        static const png_byte skipped[] = {'t', 'E', 'X', 't', 0, 'z', 'T', 'X', 't', 0, 'i', 'T', 'X', 't', 0,
                                           's', 'P', 'L', 'T', 0, 'p', 'C', 'A', 'L', 0, 's', 'C', 'A', 'L', 0,
                                           'e', 'X', 'I', 'f', 0};
        png_set_keep_unknown_chunks(p, PNG_HANDLE_CHUNK_NEVER, skipped, int(sizeof skipped / 5));
        png_set_read_fn(p, &op, read_bytes);
        png_read_info(p, i);
        png_get_IHDR(p, i, &op.width, &op.height, &op.depth, &op.colour_type, &interlace, nullptr, nullptr);
        // libpng sizes its two row buffers from the header when the transforms are set.
        if (std::uint64_t{op.width} * png_get_channels(p, i) * (op.depth == 16 ? 2 : 1) > max_row_bytes) {
            too_wide = true;
            return;
        }
        op.interlaced = interlace == PNG_INTERLACE_ADAM7;
        if (png_get_valid(p, i, PNG_INFO_sRGB)) col.srgb = png_get_sRGB(p, i, &col.intent) != 0;
        if (png_get_valid(p, i, PNG_INFO_cHRM))
            col.chrm = png_get_cHRM(p, i, &col.wx, &col.wy, &col.rx, &col.ry, &col.gx, &col.gy, &col.bx, &col.by) != 0;
        if (png_get_valid(p, i, PNG_INFO_gAMA)) col.gama = png_get_gAMA(p, i, &col.gamma) != 0;
        if (png_get_valid(p, i, PNG_INFO_iCCP)) {
            png_charp name = nullptr;
            int method = 0;
            if (png_get_iCCP(p, i, &name, &method, &col.icc, &col.icc_bytes) == 0) col.icc = nullptr;
        }
        if (png_get_valid(p, i, PNG_INFO_PLTE)) png_get_PLTE(p, i, &col.palette, &col.palette_count);
        if (png_get_valid(p, i, PNG_INFO_tRNS))
            col.trns = png_get_tRNS(p, i, &col.trans_alpha, &col.trans_count, &col.trans_colour) != 0;
        // Grey of 1, 2 and 4 bits stays packed, as the engine keeps it; palette indices
        // arrive one a byte.
        if (op.colour_type != PNG_COLOR_TYPE_GRAY || op.depth >= 8) png_set_packing(p);
        if (op.depth == 16) png_set_swap(p);
        if (op.interlaced) (void)png_set_interlace_handling(p);
        png_read_update_info(p, i);
    });
    if (ran && too_wide)
        return fail(st, msg::input_format, -1, "QEngReadPng: Rows of %u pixels pass the reader's limit of %llu bytes a row.",
                    unsigned(op.width), static_cast<unsigned long long>(max_row_bytes)),
               false;
    return ran;
}

// 1/2.2 and 1.0 within 0.0001, the reader's tolerance for the gamma a space implies.
bool near_srgb_gamma(double g) { return g > 0.45444545454545454 && g < 0.4546454545454545; }
bool near_linear_gamma(double g) { return g > 0.9999 && g < 1.0001; }

// The cHRM of sRGB (D65 white, ITU-R BT.709 primaries), as writers round it.
bool srgb_chromaticities(const Colour& c) {
    const double want[8] = {0.3127, 0.3290, 0.64, 0.33, 0.30, 0.60, 0.15, 0.06};
    const double got[8] = {c.wx, c.wy, c.rx, c.ry, c.gx, c.gy, c.bx, c.by};
    for (int k = 0; k < 8; ++k)
        if (got[k] < want[k] - 0.0005 || got[k] > want[k] + 0.0005) return false;
    return true;
}

// The colour model of RGB samples (and of a palette's entries): sRGB when the file says
// so or says nothing, or names sRGB's gamma and primaries (the flags of what it implies
// are cleared); else generic, its gamma and chromaticities kept in the header. Linear
// light (gAMA 1.0) is generic too: rgbLinear has primaries of its own, not sRGB's.
QEngColor rgb_model(Colour& c) {
    if (c.srgb) return QENG_COLOR_SRGB;
    // No cHRM means the sRGB primaries, no gAMA sRGB's own curve.
    const bool primaries = !c.chrm || srgb_chromaticities(c);
    if (primaries && (!c.gama || near_srgb_gamma(c.gamma))) {
        c.gama = c.chrm = false;
        return QENG_COLOR_SRGB;
    }
    return QENG_COLOR_GEN_RGB;
}

// Photometry, parts, sizes and colour fields by colour type. 1, or -1 with the message.
int describe(ReadPng& op, Colour& col) {
    QEngState* st = &op.state;
    QEngHeaderStruct& h = *op.header;
    const std::uint64_t w = std::uint64_t(op.win.width), W = op.width, x = std::uint64_t(op.win.x);
    const std::uint64_t S = op.depth == 16 ? 2 : 1;
    const bool alpha = op.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA || op.colour_type == PNG_COLOR_TYPE_RGB_ALPHA;
    unsigned parts = 1;
    int bits = op.depth;
    QEngColor palette_model = QENG_COLOR_SRGB;
    switch (op.colour_type) {
    case PNG_COLOR_TYPE_GRAY:
    case PNG_COLOR_TYPE_GRAY_ALPHA: {
        const std::uint64_t A = alpha ? 2 : 1;
        if (op.depth != 1 && op.depth != 2 && op.depth != 4 && op.depth != 8 && op.depth != 16)
            return fail(st, msg::input_format, -1, "QEngReadPng: Unknown bits/pixel for grayscale.");
        op.out_line = (A * unsigned(op.depth) * w + 7) / 8;
        op.row_bytes = op.depth < 8 ? (W * unsigned(op.depth) + 7) / 8 : A * S * W;
        op.x_offset = op.depth < 8 ? 0 : A * S * x;
        if (op.depth < 8) op.pack_bits = unsigned(op.depth);
        // Untagged grey is gamma-encoded as sRGB is; 1/2.2 and 1.0 within 0.0001 name sLum
        // and grayLinear, their gamma implied.
        h.photometry = QENG_COLOR_SLUM;
        if (!col.srgb && col.gama) {
            if (near_srgb_gamma(col.gamma)) {
                col.gama = false;
            } else if (near_linear_gamma(col.gamma)) {
                h.photometry = QENG_COLOR_GRAY_LINEAR;
                col.gama = false;
            } else {
                h.photometry = QENG_COLOR_GEN_GRAY;
            }
        }
        break;
    }
    case PNG_COLOR_TYPE_RGB:
    case PNG_COLOR_TYPE_RGB_ALPHA: {
        const std::uint64_t A3 = alpha ? 4 : 3;
        parts = 3;
        op.out_line = A3 * S * w;
        op.row_bytes = A3 * S * W;
        op.x_offset = A3 * S * x;
        h.photometry = rgb_model(col);
        break;
    }
    case PNG_COLOR_TYPE_PALETTE:
        palette_model = rgb_model(col);
        if (col.palette == nullptr || col.palette_count <= 0)
            return fail(st, msg::input_format, -1, "QEngReadPng: No palette found.");
        bits = 8;
        op.out_line = w;
        op.row_bytes = W;
        op.x_offset = x;
        h.photometry = QENG_COLOR_BUILD_MAP;
        break;
    default:
        return fail(st, msg::input_format, -1, "QEngReadPng: Unknown color type.");
    }
    h.dimCount = 2;
    h.dims[0] = std::uint32_t(op.win.width);
    h.dims[1] = std::uint32_t(op.win.height);
    h.interleave = QENG_INTERLEAVE_PIXEL;
    h.compression = 0;
    h.imageParts = parts;
    h.maskParts = alpha ? 1 : 0;
    for (unsigned k = 0; k < parts + h.maskParts; ++k) h.bitsPerSample[k] = std::uint32_t(bits);
    h.byteOrder = 0;  // 16-bit samples are swapped to little-endian
    h.bytesPerLine[0] = std::uint32_t(op.out_line);
    h.minimumChunk = std::uint32_t(op.out_line);
    h.preferredChunk = std::uint32_t(std::min<std::uint64_t>(op.out_line * chunk_lines, max_chunk_bytes));
    op.depth = bits;

    // The file's own profile describes its samples whatever the other chunks say.
    if (col.icc != nullptr && col.icc_bytes > 0 && col.icc_bytes < 0x7fffffff)
        h.rest = QEHdrSetHeaderData(h.rest, "Photometry", "iccprofile", col.icc, int(col.icc_bytes));
    if (col.srgb) {
        h.rest = QEHdrSetHeaderParam(h.rest, "Photometry", "Intent", intent_name(col.intent));
    } else {
        if (col.gama) {
            const double g = col.gamma != 0 ? 1 / col.gamma : 0;
            h.rest = QEHdrSetHeaderDoubles(h.rest, "Photometry", "Gamma", &g, 1, 1);
            // gAMA names a pure power curve; the generic spaces' own curve has an offset of
            // 0.05, which read a gamma-2.2 palette 8 levels too light in sRGB.
            const double no_offset = 0;
            h.rest = QEHdrSetHeaderDoubles(h.rest, "Photometry", "nonlinearOffset", &no_offset, 1, 1);
        }
        if (col.chrm) {
            const double wp[2] = {col.wx, col.wy};
            const double prim[6] = {col.rx, col.ry, col.gx, col.gy, col.bx, col.by};
            h.rest = QEHdrSetHeaderDoubles(h.rest, "Photometry", "WhitePoint", wp, 2, 2);
            h.rest = QEHdrSetHeaderDoubles(h.rest, "Photometry", "Primaries", prim, 6, 6);
        }
    }
    if (col.trns) {
        int v[256];
        int n = 0;
        if (op.colour_type == PNG_COLOR_TYPE_PALETTE && col.trans_alpha != nullptr) {
            n = std::min(col.trans_count, 256);
            for (int k = 0; k < n; ++k) v[k] = col.trans_alpha[k];
        } else if (col.trans_colour != nullptr && op.colour_type == PNG_COLOR_TYPE_GRAY) {
            v[n++] = col.trans_colour->gray;
        } else if (col.trans_colour != nullptr && op.colour_type == PNG_COLOR_TYPE_RGB) {
            v[n++] = col.trans_colour->red;
            v[n++] = col.trans_colour->green;
            v[n++] = col.trans_colour->blue;
        }
        if (n > 0) h.rest = QEHdrSetHeaderInts(h.rest, "Photometry", "transparency", v, n, n);
    }
    if (op.colour_type == PNG_COLOR_TYPE_PALETTE) {
        struct Free {
            void operator()(QEngColormap* cm) const noexcept { cm->free(cm); }
        };
        const QEngColor model = palette_model;
        std::unique_ptr<QEngColormap, Free> cm(QEngAllocColormap());
        std::vector<std::int32_t> values(3 * std::size_t(col.palette_count));
        for (int k = 0; k < col.palette_count; ++k) {
            values[3 * std::size_t(k)] = col.palette[k].red;
            values[3 * std::size_t(k) + 1] = col.palette[k].green;
            values[3 * std::size_t(k) + 2] = col.palette[k].blue;
        }
        if (!cm || QEngSetColormapData(cm.get(), col.palette_count, 3, nullptr, QEngClr2Str(model), values.data(), 1) != 1 ||
            QEngSaveColormap(op.header.get(), cm.get()) != 1)
            return fail(st, msg::allocation, 0, "QEngReadPng: Can't save the colormap.");
    }
    return 1;
}

int read_png_init(QEngArgv argv, QEngState** state) {
    ReadPng* op = start_op<ReadPng>(state, "QEngReadPng");
    if (op == nullptr) return 0;
    QEngState* st = &op->state;
    op->ctx.state = st;
    int has_name = 0, has_fid = 0, has_fd = 0, has_win = 0, has_fwin = 0, debug = 0;
    char* name = nullptr;
    int fid = -1, fd = -1;
    QEngWin win{};
    QEngFWin fwin{};
    const int parsed = opkit::parse_args(argv, readpng_args,
                                         {{&has_name, &name}, {&has_fid, &fid}, {&has_fd, &fd}, {&has_win, &win},
                                          {&has_fwin, &fwin}, {&debug}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngReadPng:  Error parsing arguments.");
    op->debug = op->ctx.debug = debug != 0;
    QEHdrMethods m{};
    if (QEHdrGetManager_Str("internal", "2.1", &m) != 1) return fail(st, msg::allocation, -1, "Error getting header manager.");
    QEngHeaderStruct* made = nullptr;
    // The header manager is built in, so creating a header fails only when memory runs out.
    if (QEHdrCreateHeader(m, &made) != 1 || made == nullptr) return fail(st, msg::allocation, 0, "Error creating header.");
    op->header.reset(made);

    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fid = has_fid != 0;
    s.fid = fid;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    if (const int rc = open_or_fail(st, op->in, s, Direction::read, "QEngReadPng: Can't open input file."); rc != 1) return rc;
    Colour col;
    if (!set_up(*op, col)) return -1;

    const std::string prefix = std::string(msg_prefix(msg::arguments)) + ": ";
    auto w = resolve_window(st, prefix.c_str(), has_win, win, has_fwin, fwin, int(op->width), int(op->height));
    if (!w) return -1;
    op->win = w->win;
    if (op->debug)
        std::fprintf(stderr, "QEngReadPng: Window %dx%dx%dx%d\n", op->win.x, op->win.y, op->win.width, op->win.height);
    // A window that the cropping leaves empty would deliver nothing while reporting success.
    if (op->win.width <= 0 || op->win.height <= 0)
        return fail(st, msg::arguments, -1, "QEngReadPng: The window lies outside the %ux%u image.", unsigned(op->width),
                    unsigned(op->height));
    if (describe(*op, col) != 1) return -1;

    const auto out_bytes = checked_size(op->out_line, chunk_lines, 0, max_chunk_bytes);
    const auto row_bytes = checked_size(op->row_bytes, op->interlaced ? std::uint64_t(op->height) : 1);
    if (!out_bytes) return fail(st, msg::allocation, -1, "QEngReadPng: Can't allocate packing buffer.");
    if (!row_bytes) return fail(st, msg::allocation, -1, "QEngReadPng: Can't allocate internal buffers.");
    op->out.assign(*out_bytes, 0);
    op->row.assign(*row_bytes, 0);
    if (op->interlaced) {
        std::vector<png_bytep> rows(op->height);
        for (std::uint64_t r = 0; r < op->height; ++r) rows[r] = op->row.data() + r * op->row_bytes;
        png_bytepp list = rows.data();
        if (!pngglue::run(op->ctx, op->png, [&] { png_read_image(op->png, list); })) return -1;
    }
    op->use_output_chunk();
    op->use_output_header(op->header.get());
    op->state.processPoint = read_png_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngReadPng(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return read_png_init(argv, made); });
}

namespace {
const char* const readpng_categories[] = {"readers", nullptr};
}  // namespace

extern const QEngFuncDesc readpng_descriptor = opkit::Describe("readpng", "QEngReadPng", QEngReadPng)
                                            .args(readpng_args)
                                            .inputs(0)
                                            .about("reads PNG format that is now supported on the web", nullptr)
                                            .categories(readpng_categories);

}  // namespace imgforge::io
