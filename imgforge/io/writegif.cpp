// The writegif operation: writes an 8-bit grey or mapped image stream, or a window of it,
// as a one-image GIF file, with an optional 1- or 8-bit mask as a transparent colour,
// comment extensions from files and texts, and optionally interlaced rows. Exports the
// init point QEngWriteGif.
//
// Everything up to the image data goes out at init; the rows go through the engine's LZW
// encoder in its GIF variant as they arrive, or, interlaced, all at once after the
// window's last row. The end call finishes the data and writes the trailer.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/byteorder.h"
#include "core/checked.h"
#include "core/colour/colormap.h"
#include "core/opkit.h"
#include "io/display_grey.h"
#include "io/rw_pattern.h"
#include "qeng_argv.h"
#include "qeng_color.h"
#include "qeng_colormap.h"
#include "qeng_hdr.h"
#include "qeng_layout.h"
#include "qeng_lzw.h"
#include "qeng_png_gif.h"

namespace imgforge::io {
namespace {

struct LzwFree {
    void operator()(LZWCodec* c) const noexcept { LZWFree(c); }
};

struct WriteGif : OpRecord {
    Stream out;
    std::unique_ptr<LZWCodec, LzwFree> codec;
    QEngWin win{};
    std::uint64_t width = 0;
    std::uint64_t image_bytes = 0, mask_bytes = 0, line_bytes = 0;  // of one input line
    unsigned mask_bits = 0;     // 0 without a mask part
    unsigned colours = 0;       // N
    unsigned table = 0;         // 2^n
    bool use_mask = false;      // masked pixels become index N
    bool interlace = false;
    std::vector<unsigned char> row;    // the row handed to the encoder
    std::vector<unsigned char> frame;  // interlaced: the window's input lines
    std::uint64_t lines_seen = 0, rows_received = 0;
    bool failed = false;
};

bool put(WriteGif& op, const void* p, std::size_t n) {
    return n == 0 || QEngIOWriteBytes(op.out.get(), p, int(n)) == int(n);
}

// Bytes as comment sub-blocks: 0x21 0xFE, blocks of at most 255 bytes, the zero length.
bool put_comment(WriteGif& op, const unsigned char* p, std::size_t n) {
    if (n == 0) return true;
    const unsigned char intro[2] = {0x21, 0xFE};
    if (!put(op, intro, 2)) return false;
    while (n > 0) {
        const unsigned char len = static_cast<unsigned char>(std::min<std::size_t>(n, 255));
        if (!put(op, &len, 1) || !put(op, p, len)) return false;
        p += len;
        n -= len;
    }
    const unsigned char end = 0;
    return put(op, &end, 1);
}

// A comment file's contents, read in pieces of up to 255 bytes; a file that cannot be
// opened or is empty writes nothing.
bool put_comment_file(WriteGif& op, const char* name) {
    Stream in(QEngIO_FileName(name, "rb"), true);
    if (!in) return true;
    unsigned char piece[255];
    int got = QEngIOReadBytes(in.get(), piece, 255);
    if (got <= 0) return true;
    const unsigned char intro[2] = {0x21, 0xFE};
    if (!put(op, intro, 2)) return false;
    while (got > 0) {
        const unsigned char len = static_cast<unsigned char>(got);
        if (!put(op, &len, 1) || !put(op, piece, len)) return false;
        got = QEngIOReadBytes(in.get(), piece, 255);
    }
    const unsigned char end = 0;
    return put(op, &end, 1);
}

// The window's part of one input line as indices: masked pixels become index N. False
// when an index lies past the table, which the encoder could not code.
// The indices of one line as they are coded; nullptr when one lies past the table. Without
// a mask the line's own bytes are coded in place.
const unsigned char* build_row(WriteGif& op, const unsigned char* line) {
    const std::uint64_t x = std::uint64_t(op.win.x), ww = std::uint64_t(op.win.width);
    const unsigned char* idx = line + x;
    if (!op.use_mask) {
        if (op.table < 256) {
            unsigned top = 0;
            for (std::uint64_t k = 0; k < ww; ++k) top = std::max<unsigned>(top, idx[k]);
            if (top >= op.table) return nullptr;
        }
        return idx;
    }
    const unsigned char* mask = line + op.image_bytes;
    unsigned char* dst = op.row.data();
    for (std::uint64_t k = 0; k < ww; ++k) {
        unsigned v = idx[k];
        const std::uint64_t p = x + k;
        const bool opaque = op.mask_bits == 8 ? (mask[p] & 0x80) != 0 : (mask[p / 8] >> (7 - p % 8) & 1) != 0;
        if (!opaque) v = op.colours;
        if (v >= op.table) return nullptr;
        dst[k] = static_cast<unsigned char>(v);
    }
    return dst;
}

// Codes one input line of the window. 1, or -1 with the message recorded.
int code_line(WriteGif& op, const unsigned char* line, std::uint64_t received) {
    const unsigned char* row = build_row(op, line);
    if (row == nullptr)
        return fail(&op.state, msg::input_format, -1, "QEngWriteGif: An index of row %llu lies past the %u-entry table.",
                    static_cast<unsigned long long>(received), op.table);
    if (LZWWrite(op.codec.get(), op.out.get(), row, op.win.width, 0) != 1)
        return fail(&op.state, msg::io, -1, "QEngWriteGif: Error writing file.");
    return 1;
}

// The kept window lines in the four passes of an interlaced image (GIF89a, appendix E).
int code_frame(WriteGif& op) {
    static const unsigned start[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    const std::uint64_t wh = std::uint64_t(op.win.height);
    for (int pass = 0; pass < 4; ++pass)
        for (std::uint64_t r = start[pass]; r < wh; r += step[pass])
            if (code_line(op, op.frame.data() + r * op.line_bytes, r) != 1) return -1;
    return 1;
}

int write_gif_process(QEngState* st) {
    auto& op = record_of<WriteGif>(st);
    const QEngChunk in = op.in_chunk;
    if (in.lines <= 0 || op.failed) return op.failed ? -1 : 1;
    const std::uint64_t stride = std::uint64_t(std::max(in.bytes, 0)) / std::uint64_t(in.lines);
    if (in.data == nullptr || stride < op.line_bytes) return fail(st, msg::chunks, 0, "QEngWriteGif:  Error creating input chunks.");
    const std::uint64_t y = std::uint64_t(op.win.y), wh = std::uint64_t(op.win.height);
    for (int l = 0; l < in.lines; ++l) {
        const std::uint64_t index = op.lines_seen++;
        if (index < y || op.rows_received >= wh) continue;
        const unsigned char* line = in.data + std::uint64_t(l) * stride;
        const std::uint64_t r = op.rows_received++;
        int rc = 1;
        if (op.interlace) {
            std::memcpy(op.frame.data() + r * op.line_bytes, line, op.line_bytes);
            if (op.rows_received == wh) rc = code_frame(op);
        } else {
            rc = code_line(op, line, r);
        }
        if (rc != 1) {
            op.failed = true;
            return -1;
        }
    }
    return 1;
}

int write_gif_end(QEngState* st) {
    if (st == nullptr) return 0;
    auto& op = record_of<WriteGif>(st);
    int rc = 1;
    if (op.codec && op.out) {
        const std::uint64_t wh = std::uint64_t(op.win.height);
        // A stream that stopped short still gets a whole file: the missing rows are
        // index 0, and the end says so.
        if (!op.failed && op.rows_received < wh) {
            print_error(msg::io, "QEngWriteGif: The image ended after %llu of %d rows; the rest is written as index 0.\n",
                        static_cast<unsigned long long>(op.rows_received), op.win.height);
            rc = 0;
            if (op.interlace) {
                op.rows_received = wh;
                (void)code_frame(op);
            } else {
                std::fill(op.row.begin(), op.row.end(), 0);
                for (; op.rows_received < wh; ++op.rows_received)
                    if (LZWWrite(op.codec.get(), op.out.get(), op.row.data(), op.win.width, 0) != 1) break;
            }
        }
        const unsigned char tail[2] = {0x00, 0x3B};
        if (LZWWrite(op.codec.get(), op.out.get(), nullptr, 0, 1) != 1 || !put(op, tail, 2)) {
            if (rc == 1) print_error(msg::io, "QEngWriteGif: Error writing file.\n");
            rc = 0;
        }
        if (!op.out.close() && rc == 1) {
            print_error(msg::io, "QEngWriteGif: Error closing the output file.\n");
            rc = 0;
        }
    }
    op.~WriteGif();
    QEngFreeState(st);
    return rc;
}

// The input's shape: a GIF's sides are 16-bit.
const opkit::InputRules writegif_shape =
    opkit::InputRules().dimensions_text("QEngWriteGif: A GIF holds 1 to 65535 x 65535 pixels.", {true, false, 65535});

const char* const writegif_args[] = {"filename:s", "comment:#s", "string:#s", "fd:i",      "window:wi",
                                     "fwindow:wf", "input:h",    "interlace:", nullptr};

// The palette by photometry: T for grey, the colormap's low bytes for mapped input. 1, or
// -1 with the message.
int choose_palette(WriteGif& op, QEngHeaderStruct* in, std::array<unsigned char, 256 * 3>& palette) {
    QEngState* st = &op.state;
    if (in->photometry == QENG_COLOR_GRAY_LINEAR) {
        op.colours = 256;
        for (unsigned i = 0; i < 256; ++i) std::fill_n(&palette[3 * i], 3, display_grey[i]);
        return 1;
    }
    QEngColormap* cm = nullptr;
    const int loaded = colour::load_colormap(in, &cm);
    if (loaded < 0) return fail(st, msg::allocation, 0, "QEngWriteGif:  Error finishing initialization");
    struct Free {
        void operator()(QEngColormap* p) const noexcept { p->free(p); }
    };
    std::unique_ptr<QEngColormap, Free> owner(cm);
    if (loaded != 1 || cm == nullptr || cm->entries < 1)
        return fail(st, msg::processing, -1, "QEngWriteGif:  Error finishing initialization");
    if (QEngGetColormapPhotometry(in) != QENG_COLOR_SRGB)
        return fail(st, msg::input_format, -1, "QEngWriteGif:  Image must be an SRGB mapped color space.");
    op.colours = unsigned(std::min(cm->entries, 256));
    std::int32_t v[QENG_HDR_MAX_PARTS] = {};
    for (unsigned i = 0; i < op.colours; ++i) {
        if (QEngGetColormapValue(cm, int(i), v) != 1) break;
        for (unsigned k = 0; k < 3; ++k) palette[3 * i + k] = static_cast<unsigned char>(v[int(k) < cm->channels ? k : 0] & 0xFF);
    }
    return 1;
}

int write_gif_init(QEngArgv argv, QEngState** state) {
    WriteGif* op = start_op<WriteGif>(state, "QEngWriteGif");
    if (op == nullptr) return 0;
    op->state.endPoint = write_gif_end;
    QEngState* st = &op->state;
    int has_name = 0, has_comment = 0, has_string = 0, has_fd = 0, has_win = 0, has_fwin = 0, has_input = 0, interlace = 0;
    char* name = nullptr;
    opkit::List<char*> comments, strings;
    int fd = -1;
    QEngWin win{};
    QEngFWin fwin{};
    void* input = nullptr;
    const int parsed = opkit::parse_args(argv, writegif_args,
                                         {{&has_name, &name}, {&has_comment, &comments}, {&has_string, &strings},
                                          {&has_fd, &fd}, {&has_win, &win}, {&has_fwin, &fwin}, {&has_input, &input},
                                          {&interlace}});
    engine_ptr<char> own_name{name};
    if (parsed != 1) return fail(st, msg::arguments, -1, "QEngWriteGif:  Error parsing arguments.");
    auto** list = static_cast<QEngHeaderStruct**>(has_input ? input : nullptr);
    if (list == nullptr || list[0] == nullptr) return fail(st, msg::headers, -1, "QEngWriteGif:  Requires input headers.");
    int count = 0;
    while (count <= QENG_HDR_MAX_PARTS && list[count] != nullptr) ++count;
    if (count != 1) return fail(st, msg::headers, -1, "QEngWriteGif:  Expected 1 headers but got %d.", count);
    QEngHeaderStruct* in = list[0];
    // One part laid out by pixels is laid out as by scanlines.
    if (in->interleave != QENG_INTERLEAVE_SCANLINE && !(in->interleave == QENG_INTERLEAVE_PIXEL && in->imageParts + in->maskParts == 1))
        return fail(st, msg::input_format, -1, "QEngWriteGif:  Image is not in scanline interleave.");
    if ((in->photometry != QENG_COLOR_GRAY_LINEAR && in->photometry != QENG_COLOR_BUILD_MAP) || in->imageParts != 1)
        return fail(st, msg::input_format, -1, "QEngWriteGif:  Image is not in an acceptable color space.");
    if (in->bitsPerSample[0] != 8) return fail(st, msg::input_format, -1, "QEngWriteGif:  Image must have 8 bits per pixel.");
    if (in->maskParts > 1 || (in->maskParts == 1 && in->bitsPerSample[1] != 1 && in->bitsPerSample[1] != 8))
        return fail(st, msg::input_format, -1, "QEngWriteGif:  Image mask must have 1 or 8 bits per pixel.");
    opkit::Layout seen;
    if (const int r = opkit::accept(st, nullptr, *in, writegif_shape, seen); r != 1) return r;
    op->width = in->dims[0];
    op->mask_bits = in->maskParts == 1 ? in->bitsPerSample[1] : 0;
    op->image_bytes = in->bytesPerLine[0] != 0 ? in->bytesPerLine[0] : op->width;
    op->mask_bytes = op->mask_bits == 0 ? 0 : in->bytesPerLine[1] != 0 ? in->bytesPerLine[1] : (op->width * op->mask_bits + 7) / 8;
    if (op->image_bytes < op->width || op->mask_bytes < (op->width * op->mask_bits + 7) / 8)
        return fail(st, msg::input_format, -1, "QEngWriteGif: The scanlines cannot hold %llu pixels.",
                    static_cast<unsigned long long>(op->width));
    op->line_bytes = op->image_bytes + op->mask_bytes;

    StreamArgs s;
    s.filename = has_name ? name : nullptr;
    s.has_fd = has_fd != 0;
    s.fd = fd;
    if (const int rc = open_or_fail(st, op->out, s, Direction::write, "Error opening the output stream"); rc != 1) return rc;

    // The window is not cropped: it must lie inside the image.
    op->win = QEngWin{0, 0, int(in->dims[0]), int(in->dims[1])};
    if (has_win)
        op->win = win;
    else if (has_fwin && QEngFWinToWin(int(in->dims[0]), int(in->dims[1]), &fwin, &op->win) != 1)
        return fail(st, msg::arguments, -1, "QEngWriteGif:  Window extends beyond image\n");
    const QEngWin& w = op->win;
    if (w.x < 0 || w.y < 0 || w.width <= 0 || w.height <= 0 || std::int64_t(w.x) + w.width > std::int64_t(in->dims[0]) ||
        std::int64_t(w.y) + w.height > std::int64_t(in->dims[1]))
        return fail(st, msg::arguments, -1, "QEngWriteGif:  Window extends beyond image\n");

    std::array<unsigned char, 256 * 3> palette{};
    if (choose_palette(*op, in, palette) != 1) return -1;
    const unsigned M = in->maskParts == 1 ? 1 : 0;
    unsigned n = 1;
    while (n < 8 && (1u << n) < op->colours + M) ++n;
    op->table = 1u << n;
    op->use_mask = M == 1 && op->colours < 256;
    const bool extended = !comments.empty() || !strings.empty() || M == 1;
    unsigned char head[13] = {'G', 'I', 'F', '8', static_cast<unsigned char>(extended ? '9' : '7'), 'a'};
    store_le16(head + 6, std::uint16_t(w.width));
    store_le16(head + 8, std::uint16_t(w.height));
    head[10] = static_cast<unsigned char>(0xF0 | (n - 1));
    bool ok = put(*op, head, 13) && put(*op, palette.data(), 3 * std::size_t(op->table));
    for (const char* c : comments) ok = ok && put_comment_file(*op, c);
    for (const char* t : strings) ok = ok && put_comment(*op, reinterpret_cast<const unsigned char*>(t), std::strlen(t));
    if (op->use_mask) {
        const unsigned char gce[8] = {0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, static_cast<unsigned char>(op->colours), 0x00};
        ok = ok && put(*op, gce, 8);
    }
    // GIF89a, section 22: the minimum code size is at least 2, also for two colours.
    const unsigned code_size = n == 1 ? 2 : n;
    unsigned char desc[11] = {0x2C};
    store_le16(desc + 5, std::uint16_t(w.width));
    store_le16(desc + 7, std::uint16_t(w.height));
    desc[9] = interlace ? 0x40 : 0;
    desc[10] = static_cast<unsigned char>(code_size);
    ok = ok && put(*op, desc, 11);
    if (!ok) return fail(st, msg::processing, -1, "QEngWriteGif:  Error finishing initialization");
    op->codec.reset(LZWInit(1, int(code_size), nullptr, 0, nullptr, 8192, 1, 0, 1));
    if (!op->codec) return fail(st, msg::allocation, 0, "QEngWriteGif:  Error finishing initialization");
    op->interlace = interlace != 0;
    op->row.assign(std::size_t(w.width), 0);
    if (op->interlace) {
        const auto bytes = checked_size(op->line_bytes, std::uint64_t(w.height));
        if (!bytes) return fail(st, msg::allocation, -1, "QEngWriteGif:  Error creating input chunks.");
        op->frame.assign(*bytes, 0);
    }
    op->use_input_chunk();
    op->state.processPoint = write_gif_process;
    return 1;
}

}  // namespace

extern "C" IMGFORGE_API int QEngWriteGif(QEngArgv argv, QEngState** state) {
    return opkit::run_init(state, [&](QEngState** made) { return write_gif_init(argv, made); });
}

namespace {
const char* const writegif_spaces[] = {"buildmap.sRGB", "gray", nullptr};
const int writegif_depths[] = {1, 8, -1};
const char* const writegif_categories[] = {"writers", nullptr};
}  // namespace

extern const QEngFuncDesc writegif_descriptor = opkit::Describe("writegif", "QEngWriteGif", QEngWriteGif)
                                             .args(writegif_args)
                                             .color_spaces(writegif_spaces)
                                             .bit_depths(writegif_depths)
                                             .outputs(0)
                                             .synchronous(false)
                                             .interleaves(QENG_DESC_SCANLINE)
                                             .about("write CompuServe GIF format", nullptr)
                                             .categories(writegif_categories);

}  // namespace imgforge::io
